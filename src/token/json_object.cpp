#include "token/json_object.hpp"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "json/read_number.hpp"
#include "json/reader_input.hpp"

namespace token {
namespace {

// Numbers as text so their range is judged here rather than by RapidJSON's shortcuts;
// iterative so deep nesting cannot exhaust the call stack.
constexpr unsigned kParseFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

JsonMember KindOnly(JsonKind kind) {
  JsonMember member;
  member.kind = kind;
  return member;
}

JsonMember Number(double value) {
  JsonMember member = KindOnly(JsonKind::kNumber);
  member.number = value;
  return member;
}

JsonMember Text(std::string text) {
  JsonMember member = KindOnly(JsonKind::kString);
  member.text = std::move(text);
  return member;
}

// Keeps the members of the root object and checks every number on the way.
class MemberCollector : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MemberCollector> {
 public:
  MemberCollector(std::string_view text, const rapidjson::MemoryStream& stream)
      : text_(text), stream_(stream) {}

  bool Null() {
    if (depth_ == 0) return true;  // the literal null stands for an empty object
    return Value(KindOnly(JsonKind::kNull));
  }
  bool Bool(bool /*value*/) { return Value(KindOnly(JsonKind::kBool)); }

  bool RawNumber(const char* /*text*/, rapidjson::SizeType length, bool /*copy*/) {
    // The stream stands just past the number; the original text holds it in full even where
    // the reader's copy was cut to its first digit.
    std::string_view number = text_.substr(stream_.Tell() - length);
    number = number.substr(0, json::NumberLength(number));
    const std::optional<double> value = json::ReadFiniteNumber(number);
    if (!value) return false;
    return Value(Number(*value));
  }

  bool String(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    return Value(Text(std::string(text, length)));
  }

  bool Key(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    if (depth_ == 1) key_.assign(text, length);
    return true;
  }

  bool StartObject() { return Enter(JsonKind::kObject); }
  bool StartArray() { return Enter(JsonKind::kArray); }
  bool EndObject(rapidjson::SizeType /*memberCount*/) { return Leave(); }
  bool EndArray(rapidjson::SizeType /*elementCount*/) { return Leave(); }

  JsonObject TakeObject() { return std::move(object_); }

 private:
  // A value outside any object or array: only an object (or null) is accepted at the root.
  bool Value(JsonMember member) {
    if (depth_ == 0) return false;
    if (depth_ == 1) object_.Put(key_, std::move(member));
    return true;
  }

  bool Enter(JsonKind kind) {
    if (depth_ == 0 && kind != JsonKind::kObject) return false;
    if (depth_ == 1) object_.Put(key_, KindOnly(kind));
    ++depth_;
    return true;
  }

  bool Leave() {
    --depth_;
    return true;
  }

  std::string_view text_;
  const rapidjson::MemoryStream& stream_;
  int depth_ = 0;
  std::string key_;
  JsonObject object_;
};

}  // namespace

const JsonMember* JsonObject::Find(std::string_view name) const {
  const auto found = members_.find(name);
  return found == members_.end() ? nullptr : &found->second;
}

void JsonObject::Put(std::string name, JsonMember member) {
  members_.insert_or_assign(std::move(name), std::move(member));
}

std::optional<JsonObject> ReadJsonObject(std::string_view text) {
  // RapidJSON refuses lone surrogate escapes and some numbers in range; the copy avoids both.
  const std::optional<std::string> safeCopy = json::ReaderSafeCopy(text);
  const std::string_view input = safeCopy ? std::string_view(*safeCopy) : text;
  rapidjson::MemoryStream stream(input.data(), input.size());
  MemberCollector collector(text, stream);
  rapidjson::Reader reader;
  if (reader.Parse<kParseFlags>(stream, collector).IsError()) return std::nullopt;
  return collector.TakeObject();
}

}  // namespace token

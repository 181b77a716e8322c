#include "binding/flag.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <boost/beast/core/string.hpp>

#include "json/reader_input.hpp"

namespace binding {
namespace {

// One value from the start, as the binding reads a body.
constexpr unsigned kParseFlags = rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseIterativeFlag;

// Follows the root object's members and notes each value the key names.
class FlagHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, FlagHandler> {
 public:
  explicit FlagHandler(std::string_view key) : key_(key) {}

  bool Default() {
    Value(false);
    return true;
  }
  bool Null() { return true; }  // a null leaves the flag as it was
  bool Bool(bool value) {
    Value(value);
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    if (depth_ == 1) named_ = boost::beast::iequals(key_, std::string_view(text, length));
    return true;
  }
  bool StartObject() {
    if (depth_ == 0) rootIsObject_ = true;
    Value(false);
    ++depth_;
    return true;
  }
  bool EndObject(rapidjson::SizeType /*members*/) {
    --depth_;
    return true;
  }
  bool StartArray() {
    Value(false);
    ++depth_;
    return true;
  }
  bool EndArray(rapidjson::SizeType /*elements*/) {
    --depth_;
    return true;
  }

  bool Set() const { return rootIsObject_ && set_; }

 private:
  void Value(bool value) {
    if (depth_ == 1 && named_) set_ = value;
  }

  std::string_view key_;
  std::size_t depth_ = 0;
  bool rootIsObject_ = false;
  bool named_ = false;
  bool set_ = false;
};

}  // namespace

// With a single key to match, "exactly, or else regardless of case" comes
// down to regardless of case.
bool SetsFlag(std::string_view body, std::string_view key) {
  std::optional<std::string> safeCopy = json::ReaderSafeCopy(body);
  const std::string_view input = safeCopy ? std::string_view(*safeCopy) : body;
  rapidjson::MemoryStream stream(input.data(), input.size());
  FlagHandler handler(key);
  rapidjson::Reader reader;
  if (reader.Parse<kParseFlags>(stream, handler).IsError()) return false;
  return handler.Set();
}

}  // namespace binding

/*
 * Turns the reader's event stream into field assignments. Key picks the slot, and the value event
 * that follows goes through OnValue, which stores it with Assign or records a mismatch. depth_
 * rises in Enter and falls in EndObject and EndArray, so that only direct members of a root object
 * reach the record.
 */
#include "binding/record_handler.hpp"

#include <boost/beast/core/string.hpp>

#include "json/read_number.hpp"

namespace binding {

RecordHandler::RecordHandler(const RecordShape& shape, void* record, std::string_view body,
                             const rapidjson::MemoryStream& stream)
    : shape_(shape), record_(record), body_(body), stream_(stream) {}

bool RecordHandler::Bool(bool /*value*/) {
  OnValue(JsonKind::kBool, {});
  return true;
}

bool RecordHandler::RawNumber(const char* /*text*/, rapidjson::SizeType length, bool /*copy*/) {
  // The stream stands just past the number; body holds it in full even where the stream
  // holds only its first digit.
  std::string_view number = body_.substr(stream_.Tell() - length);
  // For the body {"a":12} the stream stands at 7 and length is 2, so number starts at 5 as "12}"
  // and is then cut to its own length.
  OnValue(JsonKind::kNumber, number.substr(0, json::NumberLength(number)));
  return true;
}

bool RecordHandler::String(const char* text, rapidjson::SizeType length, bool /*copy*/) {
  // Checked before any depth or slot test, so a string under an unknown key or deep in an array
  // also refuses the body.
  if (std::string_view(text, length).find('\0') != std::string_view::npos) {
    holdsNul_ = true;
    return false;  // the whole body is refused: no need to read on
  }
  OnValue(JsonKind::kString, std::string_view(text, length));
  return true;
}

bool RecordHandler::Key(const char* text, rapidjson::SizeType length, bool /*copy*/) {
  // Deeper keys leave slot_ alone. In {"a":{"b":1}} it still names a when 1 arrives, but OnValue
  // drops that value because depth_ is 2.
  if (rootIsObject_ && depth_ == 1) slot_ = FindSlot(std::string_view(text, length));
  return true;
}

bool RecordHandler::StartObject() {
  Enter(JsonKind::kObject);
  return true;
}

bool RecordHandler::StartArray() {
  Enter(JsonKind::kArray);
  return true;
}

bool RecordHandler::EndObject(rapidjson::SizeType /*memberCount*/) {
  --depth_;
  return true;
}

bool RecordHandler::EndArray(rapidjson::SizeType /*elementCount*/) {
  --depth_;
  return true;
}

void RecordHandler::Enter(JsonKind kind) {
  if (depth_ == 0 && kind == JsonKind::kObject) {
    rootIsObject_ = true;
  } else {
    // Must run before depth_ grows: the container is itself a value of the enclosing level, so an
    // object sent for a text field is reported as a mismatch.
    OnValue(kind, {});
  }
  ++depth_;
}

void RecordHandler::OnValue(JsonKind kind, std::string_view text) {
  if (depth_ == 0) {
    RecordMismatch("json: cannot unmarshal " + std::string(KindName(kind)) +
                   " into value of type " + std::string(shape_.name));
    return;
  }
  // The root check matters for a body like [1], whose elements also arrive at depth 1.
  if (!rootIsObject_ || depth_ != 1 || slot_ == nullptr || slot_->Has(models::kServerOwned)) {
    return;
  }
  if (std::optional<std::string> rejected = Assign(*slot_, record_, kind, text)) {
    RecordMismatch("json: cannot unmarshal " + *rejected + " into field " +
                   std::string(shape_.name) + "." + std::string(slot_->key) + " of type " +
                   std::string(TypeName(slot_->kind)));
  }
}

// An exact match on any slot wins over one that differs only in case, whatever the slot order.
const FieldSlot* RecordHandler::FindSlot(std::string_view key) const {
  for (const FieldSlot& slot : shape_.slots) {
    if (slot.key == key) return &slot;
  }
  for (const FieldSlot& slot : shape_.slots) {
    if (boost::beast::iequals(slot.key, key)) return &slot;
  }
  return nullptr;
}

void RecordHandler::RecordMismatch(std::string text) {
  if (!mismatch_) mismatch_ = std::move(text);
}

}  // namespace binding

/*
 * Converts one JSON value to the type of the field it is meant for and stores it. Assign finds the
 * member, sends numbers to the reader that fits the slot's kind, and accepts strings for text
 * fields only. An empty result means stored; otherwise the returned words go into the caller's
 * mismatch text.
 */
#include "binding/field_value.hpp"

#include <cstdint>

#include "json/read_number.hpp"
#include "text/utf8.hpp"

namespace binding {
namespace {

// Value must be the member's own type, as the void pointer is cast to it. When value is empty the
// field is left untouched, and a text of -1 gives "number -1".
template <class Value>
std::optional<std::string> Store(std::optional<Value> value, void* field, std::string_view text) {
  if (!value) return "number " + std::string(text);
  *static_cast<Value*>(field) = *value;
  return std::nullopt;
}

std::optional<std::string> AssignNumber(const FieldSlot& slot, void* field, std::string_view text) {
  switch (slot.kind) {
    case ValueKind::kUnsigned:
      return Store(json::ReadUnsignedNumber(text), field, text);
    case ValueKind::kSigned:
      return Store(json::ReadWholeNumber(text), field, text);
    case ValueKind::kFloat:
      return Store(json::ReadFiniteNumber(text), field, text);
    // Text and timestamp fields take no number at all, so only the kind is named, without the
    // digits.
    default:
      return std::string(KindName(JsonKind::kNumber));
  }
}

}  // namespace

std::string_view KindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kString:
      return "string";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kBool:
      return "bool";
    case JsonKind::kObject:
      return "object";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kNull:
      return "null";
  }
  return "value";
}

std::string_view TypeName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kUnsigned:
      return "uint64";
    case ValueKind::kSigned:
      return "int64";
    case ValueKind::kFloat:
      return "float64";
    case ValueKind::kText:
      return "string";
    case ValueKind::kOther:
      break;
  }
  return "timestamp";
}

std::optional<std::string> Assign(const FieldSlot& slot, void* record, JsonKind kind,
                                  std::string_view text) {
  void* field = slot.locate(record);
  if (kind == JsonKind::kNumber) return AssignNumber(slot, field, text);
  if (kind == JsonKind::kString && slot.kind == ValueKind::kText) {
    *static_cast<std::string*>(field) = text::utf8::ToValid(text);
    return std::nullopt;
  }
  // Reached by bools, objects and arrays for any field, and by strings for fields that are not
  // text; nothing has been written.
  return std::string(KindName(kind));
}

}  // namespace binding

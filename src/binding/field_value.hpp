#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "binding/field_slot.hpp"
#include "json/kind.hpp"

namespace binding {

using json::JsonKind;

// How a value's kind is named in a mismatch text: "string", "number", "bool", ...
std::string_view KindName(JsonKind kind);

// How a field's type is named in a mismatch text: "uint64", "int64", "float64", "string".
std::string_view TypeName(ValueKind kind);

// Stores a JSON value into the slot's member of record. text is a string's bytes or a
// number's text (empty for the other kinds). Returns nothing when stored, else how the value
// is named in the mismatch text: its kind, or "number <text>" for a number the type can't hold.
std::optional<std::string> Assign(const FieldSlot& slot, void* record, JsonKind kind,
                                  std::string_view text);

}  // namespace binding

/*
 * Finds required fields that hold no value and builds one text that lists them all, reading each
 * member through its slot.
 */
#include "binding/validate.hpp"

#include <cstdint>

namespace binding {
namespace {

// Looks only at the stored value, so a 0 or an empty string sent on purpose counts as unset, just
// like a key left out.
bool IsUnset(const FieldSlot& slot, const void* record) {
  const void* value = slot.read(record);
  switch (slot.kind) {
    case ValueKind::kUnsigned:
      return *static_cast<const std::uint64_t*>(value) == 0;
    case ValueKind::kSigned:
      return *static_cast<const std::int64_t*>(value) == 0;
    case ValueKind::kFloat:
      return *static_cast<const double*>(value) == 0;
    case ValueKind::kText:
      return static_cast<const std::string*>(value)->empty();
    case ValueKind::kOther:
      return false;
  }
  return false;
}

void AppendRequiredFailure(std::string& out, std::string_view record, std::string_view name) {
  // The separator goes before each entry but the first, so the text has no trailing newline.
  if (!out.empty()) out += '\n';
  out.append("Key: '").append(record).append(".").append(name);
  out.append("' Error:Field validation for '")
      .append(name)
      .append("' failed on the 'required' tag");
}

}  // namespace

std::optional<std::string> Validate(const RecordShape& shape, const void* record) {
  std::string failures;
  for (const FieldSlot& slot : shape.slots) {
    if (slot.Has(models::kRequired) && IsUnset(slot, record)) {
      AppendRequiredFailure(failures, shape.name, slot.name);
    }
  }
  if (failures.empty()) return std::nullopt;
  return failures;
}

}  // namespace binding

#pragma once

#include <optional>
#include <string>

#include "binding/field_slot.hpp"

namespace binding {

// One line per required field that is empty or zero, in field order; nothing when all are set.
std::optional<std::string> Validate(const RecordShape& shape, const void* record);

}  // namespace binding

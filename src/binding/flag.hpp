#pragma once

#include <string_view>

namespace binding {

// Whether the body, a JSON object, sets the member `key` to true. Its keys
// name the member as they name a record's field: exactly, or else regardless
// of letter case; of several, the last one that is not null decides. Any
// other value, or none, is false, and so is a body that is not an object.
bool SetsFlag(std::string_view body, std::string_view key);

}  // namespace binding

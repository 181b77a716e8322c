#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace dotenv::detail {

// The value an earlier statement gave a name, or empty text.
using ValueLookup = std::function<std::string_view(std::string_view name)>;

// Resolves the backslash escapes of double-quoted text. "\$" is left alone so that expansion can
// tell an escaped reference from a real one.
std::string ResolveEscapes(std::string_view raw);

// Replaces "$NAME" and "${NAME}" by valueOf(NAME); a backslash before such a reference is dropped
// and the reference kept as literal text.
std::string ExpandVariables(std::string_view text, const ValueLookup& valueOf);

}  // namespace dotenv::detail

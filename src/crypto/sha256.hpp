#pragma once

#include <string>
#include <string_view>

namespace crypto {

// SHA-256 of the bytes, in lowercase hex.
std::string Sha256Hex(std::string_view bytes);

}  // namespace crypto

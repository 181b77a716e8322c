#pragma once

#include <string>

namespace utils {

// The secret that signs and verifies access tokens; set once at start-up.
extern std::string JWTSecret;

}  // namespace utils

#pragma once

#include <string>

// The process's signing secret, kept in utils:: where its callers know it.
namespace utils {

// The secret that signs and verifies access tokens, set once at start-up by
// config::ConnectDatabase; main hands it to the event loops, whose requests
// find it in their services (runtime::LoopServices).
extern std::string JWTSecret;

}  // namespace utils

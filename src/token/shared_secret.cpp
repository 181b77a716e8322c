#include "token/shared_secret.hpp"

namespace utils {

std::string JWTSecret;

}  // namespace utils

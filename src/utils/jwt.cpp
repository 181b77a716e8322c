#include "utils/jwt.hpp"

namespace utils {

std::string JWTSecret;

}  // namespace utils

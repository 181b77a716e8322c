#include "crypto/bcrypt.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <array>
#include <cctype>

namespace crypto {
namespace {

constexpr char kPrefix[] = "$2a$";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kSaltChars = 22;
constexpr std::size_t kMinHashBytes = 59;

// crypt_r's scratch space (about 32 KiB): one per thread, kept between calls.
crypt_data& ScratchSpace() {
  thread_local crypt_data data{};
  return data;
}

bool FillRandom(std::array<char, kSaltBytes>& bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

// crypt_r reads C strings: the text up to the first NUL.
std::optional<std::string> Crypt(std::string_view password, const char* setting) {
  const std::string phrase(password);
  crypt_data& data = ScratchSpace();
  const char* hashed = ::crypt_r(phrase.c_str(), setting, &data);
  // On failure libxcrypt answers nullptr or a text starting with "*".
  if (hashed == nullptr || hashed[0] == '*') return std::nullopt;
  return std::string(hashed);
}

}  // namespace

failure::Expected<std::string> HashPassword(std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes) {
    return failure::Fault("bcrypt: the password is longer than 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return failure::Fault("bcrypt: the password holds a NUL byte");
  }
  std::array<char, kSaltBytes> salt{};
  if (!FillRandom(salt)) return failure::Fault("bcrypt: no random bytes for a salt");
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (::crypt_gensalt_rn(kPrefix, kBcryptCost, salt.data(), salt.size(), setting.data(),
                         setting.size()) == nullptr) {
    return failure::Fault("bcrypt: no salt setting");
  }
  std::optional<std::string> hashed = Crypt(password, setting.data());
  if (!hashed) return failure::Fault("bcrypt: hashing failed");
  return std::move(*hashed);
}

bool IsWellFormedHash(std::string_view stored) {
  if (stored.size() < kMinHashBytes || stored[0] != '$' || stored[1] > '2') return false;
  std::size_t at = 2;
  if (stored[at] != '$') ++at;  // the minor version
  if (stored[at] != '$') return false;
  const auto digit = [&](std::size_t i) {
    return std::isdigit(static_cast<unsigned char>(stored[i])) != 0;
  };
  if (!digit(at + 1) || !digit(at + 2) || stored[at + 3] != '$') return false;
  const int cost = (stored[at + 1] - '0') * 10 + (stored[at + 2] - '0');
  if (cost < 4 || cost > 31) return false;
  return stored.size() >= at + 4 + kSaltChars;
}

bool CheckPassword(std::string_view stored, std::string_view password) {
  if (!IsWellFormedHash(stored)) return false;
  // Only the first 72 bytes take part in the key setup; a NUL would end the
  // C string early and make a shorter password match.
  const std::string_view used = password.substr(0, kBcryptMaxPasswordBytes);
  if (used.find('\0') != std::string_view::npos) return false;
  const std::string setting(stored);
  const auto rebuilt = Crypt(used, setting.c_str());
  if (!rebuilt || rebuilt->size() != stored.size()) return false;
  return CRYPTO_memcmp(rebuilt->data(), stored.data(), stored.size()) == 0;
}

}  // namespace crypto

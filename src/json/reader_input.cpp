#include "json/reader_input.hpp"

#include <cstddef>

#include "json/read_number.hpp"

namespace json {
namespace {

// A number this long may have an integer part beyond RapidJSON's limit of 309 digits.
constexpr std::size_t kLongNumber = 300;

// The value of a hexadecimal digit, or nothing.
std::optional<unsigned> HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// The code unit of the \uXXXX escape at pos, or nothing when there is no complete one.
std::optional<unsigned> EscapedUnit(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    std::optional<unsigned> digit = HexDigit(text[i]);
    if (!digit) return std::nullopt;
    unit = unit * 16 + *digit;
  }
  return unit;
}

bool IsHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Walks body once, outside and inside strings, and writes fixes into copy (made on the first).
class SafeCopyWriter {
 public:
  explicit SafeCopyWriter(std::string_view body) : body_(body) {}

  std::optional<std::string> Run() {
    std::size_t pos = 0;
    while (pos < body_.size()) {
      pos = inString_ ? StepInString(pos) : StepOutside(pos);
    }
    return std::move(copy_);
  }

 private:
  std::size_t StepOutside(std::size_t pos) {
    char c = body_[pos];
    if (c == '"') {
      inString_ = true;
      return pos + 1;
    }
    if (c != '-' && (c < '0' || c > '9')) return pos + 1;
    std::string_view rest = body_.substr(pos);
    std::size_t length = NumberLength(rest);
    if (length == 0) return SkipNumberCharacters(pos);  // malformed: RapidJSON reports it
    std::string_view number = rest.substr(0, length);
    if (number.find_first_of("eE") != std::string_view::npos || length > kLongNumber) {
      std::size_t kept = number[0] == '-' ? 2 : 1;
      Overwrite(pos + kept, std::string(length - kept, ' '));
    }
    return pos + length;
  }

  std::size_t StepInString(std::size_t pos) {
    char c = body_[pos];
    if (c == '"') {
      inString_ = false;
      return pos + 1;
    }
    if (c != '\\') return pos + 1;
    std::optional<unsigned> unit = EscapedUnit(body_, pos);
    if (!unit) return pos + 2;
    if (IsHighSurrogate(*unit)) {
      std::optional<unsigned> next = EscapedUnit(body_, pos + 6);
      if (next && IsLowSurrogate(*next)) return pos + 12;
    }
    if (IsHighSurrogate(*unit) || IsLowSurrogate(*unit)) Overwrite(pos + 2, "FFFD");
    return pos + 6;
  }

  [[nodiscard]] std::size_t SkipNumberCharacters(std::size_t pos) const {
    std::size_t end = body_.find_first_not_of("0123456789+-.eE", pos);
    return end == std::string_view::npos ? body_.size() : end;
  }

  void Overwrite(std::size_t pos, std::string_view text) {
    if (!copy_) copy_.emplace(body_);
    copy_->replace(pos, text.size(), text);
  }

  std::string_view body_;
  bool inString_ = false;
  std::optional<std::string> copy_;
};

}  // namespace

std::optional<std::string> ReaderSafeCopy(std::string_view body) {
  return SafeCopyWriter(body).Run();
}

}  // namespace json

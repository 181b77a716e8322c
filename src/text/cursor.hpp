#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace text {

// A read position over a byte string; it never moves past the end, and a Take that does not
// match leaves it where it was.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return position_ == text_.size(); }
  bool IsAt(char c) const { return !AtEnd() && text_[position_] == c; }
  // Only meaningful when !AtEnd().
  char Peek() const { return text_[position_]; }
  std::string_view Rest() const { return text_.substr(position_); }
  std::size_t Position() const { return position_; }
  std::string_view Since(std::size_t start) const { return text_.substr(start, position_ - start); }

  void Advance(std::size_t count = 1) { position_ = std::min(position_ + count, text_.size()); }

  bool Take(char expected) {
    if (!IsAt(expected)) return false;
    ++position_;
    return true;
  }

  bool Take(std::string_view expected) {
    if (!Rest().starts_with(expected)) return false;
    position_ += expected.size();
    return true;
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace text

#pragma once

#include <string_view>

namespace router {

// Where the router's notice lines go: "[HTTP-debug] text", a line end added when missing,
// printed only when verbose and dropped otherwise.
class NoticeLog {
 public:
  explicit NoticeLog(bool verbose) : verbose_(verbose) {}

  bool Verbose() const { return verbose_; }
  void Print(std::string_view text) const;       // on standard output
  void PrintError(std::string_view text) const;  // on standard error

 private:
  bool verbose_;
};

}  // namespace router

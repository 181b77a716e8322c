/*
 * Prefixes and prints notice lines according to a verbosity fixed per object, with no global
 * state.
 */
#include "router/notice_log.hpp"

#include <string>

#include "console/console.hpp"

namespace router {
namespace {

std::string NoticeLine(std::string_view text) {
  std::string line = "[HTTP-debug] ";
  line.append(text);
  // The prefix makes back() valid even for empty text.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void NoticeLog::Print(std::string_view text) const {
  if (verbose_) console::WriteOut(NoticeLine(text));
}

void NoticeLog::PrintError(std::string_view text) const {
  if (verbose_) console::WriteErr(NoticeLine(text));
}

}  // namespace router

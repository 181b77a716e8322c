/*
 * Keeps the process-wide run mode in one variable that gates the notice lines; release and test
 * both silence them. The variable has no synchronisation, so SetMode belongs before any thread
 * that reads it.
 */
#include "router/mode.hpp"

#include <string>

#include "console/console.hpp"

namespace router {
namespace {

Mode mode = Mode::Debug;

std::string NoticeLine(std::string_view text) {
  std::string line = "[HTTP-debug] ";
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

std::optional<Mode> ParseMode(const char* value) {
  // A null pointer, as getenv gives for an unset variable, must not reach the string_view
  // constructor, which would read through it.
  const std::string_view name = value == nullptr ? "" : value;
  if (name.empty() || name == "debug") return Mode::Debug;
  if (name == "release") return Mode::Release;
  if (name == "test") return Mode::Test;
  return std::nullopt;
}

void SetMode(Mode newMode) { mode = newMode; }
bool IsVerbose() { return mode == Mode::Debug; }

void Notice(std::string_view text) {
  if (IsVerbose()) console::WriteOut(NoticeLine(text));
}

void ErrorNotice(std::string_view text) {
  if (IsVerbose()) console::WriteErr(NoticeLine(text));
}

}  // namespace router

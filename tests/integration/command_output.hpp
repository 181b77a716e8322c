#pragma once

#include <cstdio>
#include <string>
#include <utility>

namespace itest {

// Runs a shell command to its end; gives its wait status (0 for a clean exit) and everything
// it wrote to stdout and stderr, for a failing test to show.
inline std::pair<int, std::string> RunCommand(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed: " + command};
  std::string output;
  char chunk[512];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  return {::pclose(pipe), output};
}

}  // namespace itest

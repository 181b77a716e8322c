#pragma once

// Reading one series out of the text GET /metrics answers.

#include <sstream>
#include <string>

namespace itest {

// The value of one series, by its exact name and labels; 0 when absent.
inline double MetricValue(const std::string& exposition, const std::string& series) {
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return 0;
}

}  // namespace itest

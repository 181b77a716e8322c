#pragma once

#include <string>
#include <string_view>

namespace router {

// Lexically normalises a slash-separated path: repeated slashes collapse, "." segments vanish,
// ".." removes the segment before it (never climbing above the root of an absolute path) and a
// trailing slash is dropped unless the whole path is "/". An empty path becomes ".".
std::string CleanPath(std::string_view path);

// Joins a group prefix and a route pattern. The trailing slash of the pattern is kept, because
// "/flights/" and "/flights" are distinct routes.
std::string JoinPaths(std::string_view prefix, std::string_view relative);

}  // namespace router

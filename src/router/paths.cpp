#include "router/paths.hpp"

#include <vector>

namespace router {
namespace {

std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

// Applies one segment to the stack of segments kept so far.
void ApplySegment(std::vector<std::string_view>& kept, std::string_view segment, bool rooted) {
  if (segment.empty() || segment == ".") return;
  const bool climbs = segment == "..";
  if (climbs && !kept.empty() && kept.back() != "..") {
    kept.pop_back();
  } else if (!climbs || !rooted) {
    // A relative path may legitimately point above its starting directory.
    kept.push_back(segment);
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view segment : SplitSegments(path)) ApplySegment(kept, segment, rooted);

  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += kept[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

std::string JoinPaths(std::string_view prefix, std::string_view relative) {
  if (relative.empty()) return std::string(prefix);
  // An empty prefix contributes nothing, so a relative pattern stays relative.
  std::string joined =
      prefix.empty() ? std::string(relative) : std::string(prefix) + "/" + std::string(relative);
  std::string cleaned = CleanPath(joined);
  if (relative.back() == '/' && cleaned.back() != '/') cleaned += '/';
  return cleaned;
}

}  // namespace router

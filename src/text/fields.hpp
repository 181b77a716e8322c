#pragma once

#include <string_view>
#include <vector>

namespace text {

// The fields of a line of a kernel file (/proc, cgroup): the runs of text
// between spaces, tabs and newlines, which none of them hold.
std::vector<std::string_view> Fields(std::string_view text);

}  // namespace text

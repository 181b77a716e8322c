#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "dotenv/dotenv.hpp"

namespace dotenv {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reading through stdio reports a directory or an I/O failure via ferror, not only a failed open.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer{};
  std::size_t count = 0;
  while ((count = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    text.append(buffer.data(), count);
  }
  if (std::ferror(file.get()) != 0) return std::nullopt;
  return text;
}

}  // namespace

bool Load(const std::string& path) {
  const auto text = ReadWholeFile(path);
  if (!text) return false;
  const auto entries = Parse(*text);
  if (!entries) return false;
  // Keys are unique, so "not overwriting" is the same as checking presence before any change;
  // setenv refuses names such as the empty one, and those are simply left out.
  for (const auto& [key, value] : *entries) {
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
  return true;
}

}  // namespace dotenv

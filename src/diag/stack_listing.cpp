#include "diag/stack_listing.hpp"

#include <cxxabi.h>

// Clang links GCC's libbacktrace.a but does not search GCC's private include directory.
#if __has_include(<backtrace.h>)
#include <backtrace.h>
#else
#include <cstdint>
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, std::uintptr_t pc, const char* filename,
                                        int lineno, const char* function);
using backtrace_syminfo_callback = void (*)(void* data, std::uintptr_t pc, const char* symname,
                                            std::uintptr_t symval, std::uintptr_t symsize);
backtrace_state* backtrace_create_state(const char* filename, int threaded,
                                        backtrace_error_callback error_callback, void* data);
int backtrace_pcinfo(backtrace_state* state, std::uintptr_t pc, backtrace_full_callback callback,
                     backtrace_error_callback error_callback, void* data);
int backtrace_syminfo(backtrace_state* state, std::uintptr_t addr,
                      backtrace_syminfo_callback callback, backtrace_error_callback error_callback,
                      void* data);
}
#endif

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace diag {
namespace {

constexpr std::size_t kMaxListedFrames = 32;
constexpr std::string_view kUnknown = "???";

// A source position at one code address; an address inside inlined code yields several.
struct SourceFrame {
  std::uintptr_t pc = 0;
  std::string file;
  int line = 0;
  std::string symbol;  // As the debug info or symbol table spells it, possibly mangled.
};

bool IsOpening(char c) { return c == '(' || c == '<' || c == '{' || c == '['; }
bool IsClosing(char c) { return c == ')' || c == '>' || c == '}' || c == ']'; }
bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool StartsOperator(std::string_view rest) {
  constexpr std::string_view kOperator = "operator";
  return rest.starts_with(kOperator) &&
         (rest.size() == kOperator.size() || !IsIdentifierChar(rest[kOperator.size()]));
}

std::string_view StripCloneSuffixes(std::string_view name) {
  while (name.ends_with(']')) {
    const std::size_t clone = name.rfind(" [clone ");
    if (clone == std::string_view::npos) break;
    name = name.substr(0, clone);
  }
  return name;
}

// Drops "(params)" and any cv/ref qualifiers after it.
std::string_view StripParameterList(std::string_view name) {
  const std::size_t close = name.rfind(')');
  if (close == std::string_view::npos) return name;
  for (char c : name.substr(close + 1)) {
    if (!IsIdentifierChar(c) && c != ' ' && c != '&') return name;
  }
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) return name.substr(0, i);
  }
  return name;
}

// Splits "ret ns::Class<T>::Function" into {"ns", "Class<T>", "Function"}: a top-level space
// ends a return type, and an operator name runs to the end.
std::vector<std::string_view> SplitQualifiers(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (depth == 0 && i == start && StartsOperator(name.substr(i))) break;
    const char c = name[i];
    if (IsOpening(c)) ++depth;
    if (IsClosing(c) && depth > 0) --depth;
    if (depth != 0) continue;
    if (c == ' ') {
      parts.clear();
      start = i + 1;
    } else if (name.substr(i).starts_with("::")) {
      parts.push_back(name.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(name.substr(start));
  return parts;
}

bool IsNamespace(std::string_view part) {
  if (part == "(anonymous namespace)") return true;
  if (part.empty() || (part[0] >= 'A' && part[0] <= 'Z')) return false;
  return part.find_first_of("<({") == std::string_view::npos;
}

// "Class<T>" -> "Class", "Outer(int)" -> "Outer", "F[abi:cxx11]" -> "F"; "{lambda(int)#1}"
// stays whole.
std::string StripArguments(std::string_view part) {
  std::string stripped;
  int depth = 0;
  int braceDepth = 0;
  for (char c : part) {
    if (c == '{') ++braceDepth;
    if (c == '}' && braceDepth > 0) --braceDepth;
    if (braceDepth == 0 && (c == '<' || c == '(' || c == '[')) ++depth;
    if (depth == 0) stripped += c;
    if (braceDepth == 0 && (c == '>' || c == ')' || c == ']') && depth > 0) --depth;
  }
  return stripped;
}

std::string Demangle(const std::string& symbol) {
  if (!symbol.starts_with("_Z")) return symbol;
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : symbol;
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

void IgnoreError(void*, const char*, int) {}

backtrace_state* SymbolizerState() {
  // libbacktrace keeps its state for the life of the process and may use it from any thread;
  // it is created on first use because that reads the executable's symbol tables.
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

// This libbacktrace prefixes the compilation directory to the already absolute file names
// that clang's DWARF 5 records, giving "/build//src/x.cpp".
std::string SourcePath(const char* file) {
  if (file == nullptr) return std::string(kUnknown);
  const std::string_view path = file;
  const std::size_t joint = path.rfind("//");
  return std::string(joint == std::string_view::npos ? path : path.substr(joint + 1));
}

int CollectSourceFrame(void* data, std::uintptr_t pc, const char* file, int line,
                       const char* function) {
  auto* frames = static_cast<std::vector<SourceFrame>*>(data);
  frames->push_back(
      {pc, SourcePath(file), file != nullptr ? line : 0, function != nullptr ? function : ""});
  return 0;
}

void CollectSymbolName(void* data, std::uintptr_t, const char* symbol, std::uintptr_t,
                       std::uintptr_t) {
  if (symbol != nullptr) *static_cast<std::string*>(data) = symbol;
}

// Debug info may name a member of a class with internal linkage by its bare name; the symbol
// table still has the mangled one, which carries the class. Only the outermost entry is the
// function the symbol table describes, the others are inlined into it.
void PreferMangledSymbol(backtrace_state* state, std::uintptr_t pc, SourceFrame& outermost) {
  if (outermost.symbol.starts_with("_Z")) return;
  std::string symbol;
  backtrace_syminfo(state, pc, CollectSymbolName, IgnoreError, &symbol);
  if (outermost.symbol.empty() || symbol.starts_with("_Z")) outermost.symbol = std::move(symbol);
}

// A return address points after the call; one byte back lies within the calling line.
std::vector<SourceFrame> ResolveReturnAddress(backtrace_state* state, std::uintptr_t pc) {
  std::vector<SourceFrame> frames;
  if (state != nullptr) backtrace_pcinfo(state, pc - 1, CollectSourceFrame, IgnoreError, &frames);
  if (frames.empty()) frames.push_back({pc, std::string(kUnknown), 0, ""});
  for (SourceFrame& frame : frames) frame.pc = pc;
  if (state != nullptr) PreferMangledSymbol(state, pc - 1, frames.back());
  return frames;
}

class SourceLines {
 public:
  std::string_view Line(const std::string& file, int line) {
    if (line <= 0) return kUnknown;
    auto [it, inserted] = files_.try_emplace(file);
    if (inserted) it->second = ReadLines(file);
    const std::vector<std::string>& lines = it->second;
    if (static_cast<std::size_t>(line) > lines.size()) return kUnknown;
    return Trim(lines[line - 1]);
  }

 private:
  static std::vector<std::string> ReadLines(const std::string& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    return lines;
  }

  std::map<std::string, std::vector<std::string>> files_;
};

void AppendFrame(std::string& out, const SourceFrame& frame, SourceLines& sources) {
  char address[2 * sizeof(std::uintptr_t)];
  const auto hex = std::to_chars(std::begin(address), std::end(address), frame.pc, 16);
  const std::string name =
      frame.symbol.empty() ? std::string(kUnknown) : ShortFunctionName(Demangle(frame.symbol));
  out.append(frame.file).append(":").append(std::to_string(frame.line));
  out.append(" (0x").append(address, hex.ptr).append(")\n");
  out.append("\t").append(name).append(": ").append(sources.Line(frame.file, frame.line));
  out.append("\n");
}

bool IsStackRoot(const SourceFrame& frame) {
  return frame.symbol == "main" || frame.symbol == "start_thread";
}

}  // namespace

std::string ShortFunctionName(std::string_view demangled) {
  const std::vector<std::string_view> parts =
      SplitQualifiers(StripParameterList(StripCloneSuffixes(demangled)));
  std::size_t first = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (IsNamespace(parts[i])) first = i + 1;
  }
  std::string name;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (!name.empty()) name += "::";
    name += StartsOperator(parts[i]) ? std::string(parts[i]) : StripArguments(parts[i]);
  }
  return name;
}

std::string FormatStackListing(std::span<void* const> frames) {
  // A copy, because the span may alias the per-thread throw buffer and resolving can throw.
  const std::vector<void*> addresses(frames.begin(), frames.end());
  backtrace_state* state = SymbolizerState();
  SourceLines sources;
  std::string out;
  std::size_t listed = 0;
  for (void* address : addresses) {
    for (const SourceFrame& frame :
         ResolveReturnAddress(state, reinterpret_cast<std::uintptr_t>(address))) {
      if (listed++ == kMaxListedFrames) return out;
      AppendFrame(out, frame, sources);
      if (IsStackRoot(frame)) return out;
    }
  }
  return out;
}

void PrepareStackListing() {
  std::thread([] {
    void* here = reinterpret_cast<void*>(&PrepareStackListing);  // NOLINT
    static_cast<void>(FormatStackListing(std::span(&here, 1)));
  }).detach();
}

}  // namespace diag

#pragma once

#include <span>
#include <string>
#include <string_view>

namespace diag {

// Renders return addresses (innermost first, as LastThrowTrace gives them) as two lines per
// frame:
//   <source file>:<line> (0x<address>)
//   \t<Class::Function>: <trimmed source line>
// Inlined calls at an address get a frame each. Anything that cannot be found reads "???"
// (line 0). The listing stops after main or a thread's start routine, or at 32 frames.
std::string FormatStackListing(std::span<void* const> frames);

// Reads the executable's debug information on a thread of its own, so that
// the first listing does not stall the event loop that needs it.
void PrepareStackListing();

// Shortens a demangled C++ function name to its class and function, e.g.
// "void flights::Router::Dispatch<int>(Request const&) const" becomes "Router::Dispatch".
// A qualifier is taken for a namespace when it is "(anonymous namespace)" or starts with a
// lower-case letter and has no template arguments, which matches how this code base names
// namespaces and types.
std::string ShortFunctionName(std::string_view demangled);

}  // namespace diag

/*
 * Catches what the rest of the chain throws, reports it on standard error and settles the answer.
 * The catch clauses only store the text and the frames of the throw; the report is built after
 * them. A broken connection takes a shorter way: no stack listing and no status, only an error
 * entry on the context for the request log.
 */
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "console/console.hpp"
#include "diag/panic_report.hpp"
#include "diag/stack_listing.hpp"
#include "diag/throw_trace.hpp"
#include "requestlog/loop_log.hpp"
#include "router/context.hpp"
#include "router/middleware.hpp"

namespace router {
namespace {

std::string DumpRequest(const Context& ctx) {
  std::vector<diag::HeaderLine> headers;
  std::string_view host;
  for (const auto& field : ctx.Req()) {
    // Host goes to RequestDump as its own argument; should it occur twice, the last one is used.
    if (field.name() == boost::beast::http::field::host) {
      host = field.value();
    } else {
      headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
  }
  return diag::RequestDump(ctx.Method(), ctx.Req().target(), host, headers);
}

// What escaped the chain, and the stack of the throw that raised it.
struct Panic {
  std::string text;
  bool brokenConnection = false;
  std::vector<void*> frames;
};

Panic Caught(std::string text, bool brokenConnection) {
  // Called inside the catch clauses, so the frames are copied before later code can throw again.
  const auto trace = diag::LastThrowTrace();
  return {std::move(text), brokenConnection, {trace.begin(), trace.end()}};
}

Task Recover(Context& ctx, bool verbose) {
  std::optional<Panic> panic;
  try {
    co_await ctx.Next();
  } catch (const std::exception& e) {
    panic = Caught(e.what(), diag::IsBrokenConnection(e));
  } catch (...) {
    panic = Caught("unknown exception", false);
  }
  if (!panic) co_return;

  // The loop's earlier request lines go out first, so the log reads in order.
  if (requestlog::LoopLog* log = ctx.RequestLog()) log->Flush();
  const std::string dump = DumpRequest(ctx);
  const std::string listing =
      panic->brokenConnection ? std::string() : diag::FormatStackListing(panic->frames);
  console::WriteErr(diag::FormatPanicReport({
      .when = std::chrono::system_clock::now(),
      .verbose = verbose,
      .brokenConnection = panic->brokenConnection,
      .requestDump = dump,
      .panicText = panic->text,
      .stackListing = listing,
      .requestId = ctx.RequestId(),
  }));

  ctx.Abort();
  if (panic->brokenConnection) {
    ctx.AddError(panic->text);
    co_return;
  }
  // No body is added to the 500; marking it written tells code that checks Written(), such as
  // Router::NotFound, that the answer is settled.
  ctx.SetStatus(500);
  ctx.MarkWritten();
}

}  // namespace

// The lambda is no coroutine itself: it passes verbose by value into Recover's frame, so nothing
// refers to the capture after a suspension.
Handler Recovery(bool verbose) {
  return {"router::Recovery", [verbose](Context& ctx) { return Recover(ctx, verbose); }};
}

}  // namespace router

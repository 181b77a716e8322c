#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "console/console.hpp"
#include "diag/panic_report.hpp"
#include "diag/stack_listing.hpp"
#include "diag/throw_trace.hpp"
#include "router/context.hpp"
#include "router/middleware.hpp"
#include "router/mode.hpp"

namespace router {
namespace {

std::string DumpRequest(const Context& ctx) {
  std::vector<diag::HeaderLine> headers;
  std::string_view host;
  for (const auto& field : ctx.Req()) {
    if (field.name() == boost::beast::http::field::host) {
      host = field.value();
    } else {
      headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
  }
  return diag::RequestDump(ctx.Method(), ctx.Req().target(), host, headers);
}

std::string PanicText(const std::exception_ptr& panic) {
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool IsBrokenConnection(const std::exception_ptr& panic) {
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return diag::IsBrokenConnection(e);
  } catch (...) {
    return false;
  }
}

Task Recover(Context& ctx) {
  std::exception_ptr panic;
  std::vector<void*> frames;
  try {
    co_await ctx.Next();
  } catch (...) {
    panic = std::current_exception();
    const auto trace = diag::LastThrowTrace();
    frames.assign(trace.begin(), trace.end());
  }
  if (!panic) co_return;

  const bool broken = IsBrokenConnection(panic);
  const std::string text = PanicText(panic);
  const std::string dump = DumpRequest(ctx);
  const std::string listing = broken ? std::string() : diag::FormatStackListing(frames);
  console::WriteErr(diag::FormatPanicReport({
      .when = std::chrono::system_clock::now(),
      .verbose = IsVerbose(),
      .brokenConnection = broken,
      .requestDump = dump,
      .panicText = text,
      .stackListing = listing,
  }));

  ctx.Abort();
  if (broken) {
    ctx.AddError(text);
    co_return;
  }
  ctx.SetStatus(500);
  ctx.WriteHeaderNow();
}

}  // namespace

Handler Recovery() { return {"router::Recovery", Recover}; }

}  // namespace router

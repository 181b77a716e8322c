/*
 * Copies the embedded page into the response; an empty page still gives 200.
 */
#include "ops/docs_route.hpp"

#include <string>

namespace ops {

router::Task Docs(router::Context& ctx) {
  ctx.SetStatus(200);
  ctx.SetHeader("Content-Type", "text/html; charset=utf-8");
  ctx.WriteBody(std::string(DocsPage()));
  co_return;
}

}  // namespace ops

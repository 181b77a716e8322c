#pragma once

#include <string_view>

#include "router/context.hpp"

namespace ops {

// The API reference page made at build time from docs/openapi.json and Redoc's standalone
// bundle (cmake/docs_page.py); empty when the build had no bundle.
std::string_view DocsPage();

// GET /docs: the reference page, one HTML file that loads nothing from elsewhere.
router::Task Docs(router::Context& ctx);

}  // namespace ops

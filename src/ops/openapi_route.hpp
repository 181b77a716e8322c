#pragma once

#include <string_view>

#include "router/context.hpp"

namespace ops {

// docs/openapi.json, embedded into the binary at build time.
std::string_view OpenApiDocument();

// GET /openapi.json: the API description, served as it is in the repository.
router::Task OpenApi(router::Context& ctx);

}  // namespace ops

#pragma once

#include <memory>

#include "router/router.hpp"

namespace router {

// A router whose root group holds the request logger and the panic recovery.
std::unique_ptr<Router> NewDefaultRouter();

// The notices printed just before serving.
void NoticeServing(std::string_view address);

}  // namespace router

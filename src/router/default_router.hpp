#pragma once

#include <memory>

#include "router/router.hpp"

namespace router {

// A router whose root group holds the request logger and the panic recovery; verbose prints
// the notice lines and the full panic reports.
std::unique_ptr<Router> NewDefaultRouter(bool verbose);

// The notices printed just before serving.
void NoticeServing(const NoticeLog& notices, std::string_view address);

}  // namespace router

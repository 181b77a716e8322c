#pragma once

#include <sys/types.h>

#include <string>

namespace itest {

// Prism's validating proxy (`prism proxy`, pinned in tools/prism) in front of the service on
// kServicePort, checking every request and answer that passes through against the
// description in `document`. Each answer it finds at odds with the description carries an
// `sl-violations` header listing why. Stopped (SIGTERM, then waited for) when destroyed.
class PrismProxy {
 public:
  PrismProxy(const std::string& binary, const std::string& document, unsigned short port,
             const std::string& log);
  PrismProxy(const PrismProxy&) = delete;
  PrismProxy& operator=(const PrismProxy&) = delete;
  ~PrismProxy();

  // True once it accepts connections; false when it exited or did not within 60 s.
  bool AwaitListening();

 private:
  pid_t pid_ = -1;
  unsigned short port_;
};

}  // namespace itest

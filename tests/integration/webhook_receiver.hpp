#pragma once

// The receiver of tests/webhooks/receiver.mjs: a real HTTP and HTTPS server on loopback that
// verifies every delivery with the standardwebhooks library, run by node.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace itest {

// A certificate authority made with openssl for one test, and a server certificate it signed
// for "localhost" and 127.0.0.1.
struct TestCa {
  explicit TestCa(const std::filesystem::path& directory);
  std::filesystem::path caCert, serverCert, serverKey;
};

struct Received {
  std::string id;
  std::string timestamp;
  std::string type;
  std::uint64_t version = 0;
  std::uint64_t bookingId = 0;
  bool tls = false;
  int status = 0;  // what the receiver answered: 204, 500, 0 (hung), 400 (not verified)
};

class WebhookReceiver {
 public:
  // Verifies with `secret`; serves HTTPS too when `tls` is given.
  WebhookReceiver(const std::string& secret, const std::optional<TestCa>& tls = std::nullopt);
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  unsigned short HttpPort() const { return httpPort_; }
  unsigned short HttpsPort() const { return httpsPort_; }
  // "ok" (204), "fail" (500) or "hang" (no answer).
  void SetMode(const std::string& mode);
  std::vector<Received> All();
  // Polls until `done(All())` holds; false after `timeout`.
  template <class Done>
  bool WaitFor(Done done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(All())) return true;
      Pause();
    }
    return done(All());
  }

 private:
  static void Pause();

  pid_t pid_ = -1;
  unsigned short controlPort_ = 0;
  unsigned short httpPort_ = 0;
  unsigned short httpsPort_ = 0;
  std::filesystem::path log_;
};

// A fresh secret in the Standard Webhooks form: whsec_ and the base64 of 32 random bytes.
std::string NewWebhookSecret();

}  // namespace itest

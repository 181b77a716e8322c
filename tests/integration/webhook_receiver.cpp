/*
 * Runs the node process that receives the tests' webhooks and makes the certificates it serves
 * HTTPS with. The constructor picks ports, spawns node with its output going to a log file, and
 * returns once that log contains "listening". From then on SetMode and All talk to the process
 * over its control port, each with a fresh Http client, while deliveries go to the other ports. A
 * TestCa must exist before a receiver that is to serve HTTPS, since its file paths go on node's
 * command line. The destructor ends the process and removes the log.
 */
#include "webhook_receiver.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "api.hpp"
#include "command_output.hpp"
#include "harness.hpp"
#include "webhooks/base64.hpp"

extern char** environ;

namespace itest {
namespace {

// A file that cannot be opened reads as an empty string, so the start-up poll can look at the log
// before anything is in it.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TestCa::TestCa(const std::filesystem::path& directory)
    : caCert(directory / "ca.pem"),
      serverCert(directory / "server.pem"),
      serverKey(directory / "server.key") {
  std::filesystem::create_directories(directory);
  const std::string dir = directory.string();
  // The script goes inside double quotes on the bash command line, so its own quoting uses single
  // quotes only. set -e stops it at the first openssl that fails, which gives the non-zero status
  // checked below. The host names are passed through san.ext when the certificate is signed, as a
  // client checks the host it asked for against them.
  const std::string script =
      "set -e; cd '" + dir +
      "'; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj '/CN=Webhook Test CA' >/dev/null 2>&1; "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=localhost' >/dev/null 2>&1; "
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
      "-days 2 -extfile san.ext >/dev/null 2>&1";
  const auto [status, output] = RunCommand("bash -c \"" + script + "\"");
  if (status != 0) throw std::runtime_error("openssl could not make the test CA: " + output);
}

WebhookReceiver::WebhookReceiver(const std::string& secret, const std::optional<TestCa>& tls) {
  // Nothing listens on a picked port until node binds it, so a later pick may give the same number
  // again; the loops draw until the ports differ.
  controlPort_ = ClosedPort();
  httpPort_ = ClosedPort();
  while (httpPort_ == controlPort_) httpPort_ = ClosedPort();
  // The arguments go by position: control port, HTTP port and secret, then the HTTPS port,
  // certificate and key only when TLS is wanted.
  std::vector<std::string> args{"node", WEBHOOK_RECEIVER, std::to_string(controlPort_),
                                std::to_string(httpPort_), secret};
  if (tls) {
    httpsPort_ = ClosedPort();
    while (httpsPort_ == controlPort_ || httpsPort_ == httpPort_) httpsPort_ = ClosedPort();
    args.push_back(std::to_string(httpsPort_));
    args.push_back(tls->serverCert.string());
    args.push_back(tls->serverKey.string());
  }
  log_ = std::filesystem::temp_directory_path() /
         ("webhook-receiver-" + std::to_string(controlPort_) + ".log");
  // These pointers lead into the strings of args, which must not change or go away before the
  // spawn. The null pointer marks the end of the list.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so stdout is already the log when stderr is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // posix_spawnp returns the error number itself, with 0 for success.
  const int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start node");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadAll(log_).find("listening") == std::string::npos) {
    int status = 0;
    // WNOHANG makes waitpid return at once. It yields the pid only if node has already exited, so
    // a failed start is reported without waiting out the 20 s.
    if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      throw std::runtime_error("the webhook receiver did not start: " + ReadAll(log_));
    }
    Pause();
  }
}

WebhookReceiver::~WebhookReceiver() {
  // kill with -1 would signal every process the user may signal, and with 0 the test's own process
  // group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waiting reaps the child, so no zombie stays behind, and node has stopped writing by the time
  // its log is removed.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  std::error_code ignored;
  std::filesystem::remove(log_, ignored);
}

void WebhookReceiver::Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

void WebhookReceiver::SetMode(const std::string& mode) {
  Http control(controlPort_);
  if (control.Request("PUT", "/mode", mode).status != 204) {
    throw std::runtime_error("the receiver refused mode " + mode);
  }
}

std::vector<Received> WebhookReceiver::All() {
  Http control(controlPort_);
  const Response answer = control.Request("GET", "/received");
  const auto list = Json(answer.body);
  std::vector<Received> all;
  for (const auto& entry : list.GetArray()) {
    Received& received = all.emplace_back();
    // An id or timestamp that is absent or not a string becomes empty, and a type, version or
    // booking id that is absent keeps its default. tls and status are read unchecked, so the
    // receiver has to send both in each entry.
    received.id = entry.HasMember("id") && entry["id"].IsString() ? entry["id"].GetString() : "";
    received.timestamp = entry.HasMember("timestamp") && entry["timestamp"].IsString()
                             ? entry["timestamp"].GetString()
                             : "";
    if (entry.HasMember("type")) received.type = entry["type"].GetString();
    if (entry.HasMember("version")) received.version = entry["version"].GetUint64();
    if (entry.HasMember("booking_id")) received.bookingId = entry["booking_id"].GetUint64();
    received.tls = entry["tls"].GetBool();
    received.status = entry["status"].GetInt();
  }
  return all;
}

std::string NewWebhookSecret() {
  std::random_device random;
  std::string key(32, '\0');
  // The mask keeps the low 8 bits of each draw, so one draw makes one byte of the key.
  for (char& byte : key) byte = static_cast<char>(random() & 0xff);
  return "whsec_" + webhooks::EncodeBase64(key);
}

}  // namespace itest

#pragma once

// Shared pieces for tests that run the real service binary against a throwaway
// PostgreSQL cluster (see scripts/test.sh for the TEST_PG_* variables).

#include <utility>

#include <libpq-fe.h>
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace itest {

using namespace std::chrono_literals;

// The service always listens here.
inline constexpr unsigned short kServicePort = 8080;
inline constexpr std::string_view kJwtSecret = "integration-test-secret-7d1e44";

// Environment variables or .env entries, by name.
using Vars = std::map<std::string, std::string>;

// Where the test cluster is, from TEST_PG_HOST/PORT/USER/PASSWORD; throws when unset.
// With TEST_VIA_PGBOUNCER set, host and port are a PgBouncer in transaction pooling
// mode in front of the cluster, and the services and stores under test run without
// prepared statements; the tests' own connections (creating and dropping
// databases, inspecting them) still go straight to the cluster on directPort
// (TEST_PG_DIRECT_PORT).
struct ClusterSettings {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string directPort;
  bool viaPooler = false;
  // TEST_VIA_CLUSTER: the service is scripts/cluster.sh's instances behind HAProxy on
  // kServicePort, through PgBouncer (so viaPooler too); directPort is the cluster's primary.
  bool viaCluster = false;
  std::string clusterCtl;                      // TEST_CLUSTER_CTL, scripts/cluster.sh
  std::vector<std::string> instanceAddresses;  // TEST_CLUSTER_INSTANCES, comma-separated
};
const ClusterSettings& Cluster();

// Skips the test when it runs through the pooler, for a reason the pooler makes plain.
#define SKIP_VIA_POOLER(reason)                                                     \
  do {                                                                              \
    if (::itest::Cluster().viaPooler) GTEST_SKIP() << "through PgBouncer: " reason; \
  } while (false)

// Skips the test when the service is a cluster of instances, for a reason that makes plain
// what one process would give the test and a cluster does not.
#define SKIP_VIA_CLUSTER(reason)                                                       \
  do {                                                                                 \
    if (::itest::Cluster().viaCluster) GTEST_SKIP() << "through the cluster: " reason; \
  } while (false)

// Rows of a result as text; SQL NULL reads as an empty string.
using Rows = std::vector<std::vector<std::string>>;

// A fresh database with a unique name on the test cluster, dropped again at the end. Its
// connections are opened again when a restart of the cluster has broken them.
class Database {
 public:
  Database();
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Name() const { return name_; }
  // Runs one or more statements; throws with the server's message on failure.
  void Exec(const std::string& sql);
  Rows Query(const std::string& sql);
  // A quoted SQL string literal holding text.
  std::string Literal(std::string_view text) const;

 private:
  PGconn* admin_ = nullptr;
  PGconn* conn_ = nullptr;
  std::string name_;
};

// The settings a service needs to use database, as .env entries or environment variables.
Vars ServiceSettings(const Database& database);

struct ServiceOptions {
  // Written as the .env of the working directory; nullopt writes no .env at all.
  std::optional<Vars> dotenv = Vars{};
  // The whole environment of the process: nothing is inherited from the test.
  Vars environment = {};
  // Wait until the service accepts on kServicePort (or exits); false for a
  // start that is expected to fail or to find the port taken.
  bool awaitListening = true;
  // The most descriptors the service may hold open (RLIMIT_NOFILE); nullopt inherits the test's.
  std::optional<unsigned> descriptorLimit = std::nullopt;
};

// The service binary running in a temporary working directory of its own, with
// stdout and stderr captured into files. The destructor kills it.
// Through the cluster no binary is spawned: the cluster's instances are restarted with the
// options' settings (the cluster keeps its own DB_HOST and DB_PORT) and the service is
// ready once HAProxy answers /readyz; Running() stays true, and there is no process to
// signal or output to read.
class Service {
 public:
  explicit Service(const ServiceOptions& options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool Running();
  // SIGTERM, then waits; gives the exit status (128 + signal when killed by one).
  int Stop(std::chrono::milliseconds timeout = 20s);
  // Sends a signal without waiting for its effect.
  void Signal(int signal);
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls stdout until it contains text.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout = 5s) const;
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout = 5s) const;
  const std::filesystem::path& WorkDir() const { return workDir_; }
  pid_t Pid() const { return pid_; }

 private:
  void Spawn(const Vars& environment, std::optional<unsigned> descriptorLimit);
  void AwaitListening();
  void RestartCluster(const ServiceOptions& options);

  std::filesystem::path root_;
  std::filesystem::path workDir_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The first value of the header, matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A blocking HTTP/1.1 client on one TCP connection, kept open between requests.
class Http {
 public:
  explicit Http(unsigned short port = kServicePort, std::chrono::milliseconds timeout = 5s);
  // A server on another IPv4 address, such as an instance of the cluster in its namespace.
  Http(const std::string& address, unsigned short port, std::chrono::milliseconds timeout = 5s);

  // Sends one request (Host and, for a body, Content-Length are added unless
  // given) and reads its answer; throws when no answer arrives.
  Response Request(std::string_view method, std::string_view target, std::string_view body = {},
                   const Headers& headers = {});
  // Writes bytes as they are; throws when they cannot be written.
  void SendRaw(std::string_view bytes);
  // The next answer on the connection; nullopt when the connection ended or timed out first.
  std::optional<Response> ReadResponse(bool toHeadRequest = false);
  // True once the server has closed the connection; false if it is still open after the timeout.
  bool WaitClosed();
  // What the server sends until it closes the connection; nullopt if it is still open after the
  // timeout.
  std::optional<std::string> ReadUntilClosed();

 private:
  void RunUntilDone();

  boost::asio::io_context context_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::chrono::milliseconds timeout_;
  // The server's end of the stream has been read: reading again would wait for nothing.
  bool peerClosed_ = false;
};

// A listening IPv4 socket that never accepts: holds a port, or shows whether anyone connected.
class TcpListener {
 public:
  // Port 0 picks a free one; anyAddress binds 0.0.0.0 instead of 127.0.0.1.
  explicit TcpListener(unsigned short port = 0, bool anyAddress = false);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  unsigned short Port() const { return port_; }
  bool HasPendingConnection() const;

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A local port that nothing listens on (at the time of the call).
unsigned short ClosedPort();

// One line of the request log the service writes to stdout.
struct RequestLog {
  int status = 0;
  std::string client;
  std::string method;
  std::string target;  // path and query, unquoted
};
std::vector<RequestLog> RequestLogs(std::string_view output);

std::vector<std::string> Lines(std::string_view text);

// What GET /metrics answers; through the cluster, every instance's answer one after the other,
// so that a sum over a series' samples counts the whole service.
std::string MetricsText(Http& http);

}  // namespace itest

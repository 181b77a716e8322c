/*
 * Gives an integration test its surroundings: a throwaway PostgreSQL database, the service under
 * test, a raw HTTP client and parsed logs. The cluster settings, read once from the environment,
 * decide how everything else behaves: setup SQL goes straight to the database server, while the
 * service gets the address that may lead through a pooler. A test creates the database first,
 * turns it into settings, then starts the service, which runs as a child process writing to log
 * files or, in cluster mode, as instances restarted by a control command. In cluster mode there is
 * no child process, so waiting, signalling and stopping take separate branches. The HTTP client
 * runs each asynchronous operation to its end before returning, so tests read as blocking code
 * with timeouts.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace itest {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// ---- database ----

namespace {

// An empty value counts as unset, so a blank variable fails here with a clear message and not
// later as a connection error.
std::string RequiredEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(
        fmt::format("{} is not set: run the integration tests through scripts/test.sh", name));
  }
  return value;
}

// Uses directPort, so the harness's own SQL, CREATE DATABASE included, does not pass through a
// pooler that the service may be using. The caller owns the returned connection and must PQfinish
// it.
PGconn* Connect(const std::string& dbname) {
  const ClusterSettings& cluster = Cluster();
  const char* keywords[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {cluster.host.c_str(),
                          cluster.directPort.c_str(),
                          cluster.user.c_str(),
                          cluster.password.c_str(),
                          dbname.c_str(),
                          "disable",
                          nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it.
    const std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("cannot connect to database " + dbname + ": " + message);
  }
  return conn;
}

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

Result Run(PGconn* conn, const std::string& sql) {
  Result result(PQexec(conn, sql.c_str()));
  // A connection lost to a restart of the cluster is opened again, once.
  if (PQstatus(conn) == CONNECTION_BAD) {
    PQreset(conn);
    result.reset(PQexec(conn, sql.c_str()));
  }
  // PQresultStatus reports a null result as PGRES_FATAL_ERROR, so running out of memory or losing
  // the connection also ends in the exception below.
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(fmt::format("{} failed: {}", sql, PQerrorMessage(conn)));
  }
  return result;
}

// The process id keeps parallel test processes apart, the counter keeps databases of one process
// apart, and the random part avoids a name left behind under a reused process id. A name looks
// like itest_4711_1_0a3f9c.
std::string UniqueDatabaseName() {
  static std::atomic<int> counter{0};
  std::random_device random;
  return fmt::format("itest_{}_{}_{:06x}", ::getpid(), ++counter, random() & 0xFFFFFF);
}

}  // namespace

namespace {

std::string OptionalEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

ClusterSettings ReadClusterSettings() {
  ClusterSettings settings;
  settings.host = RequiredEnv("TEST_PG_HOST");
  settings.port = RequiredEnv("TEST_PG_PORT");
  settings.user = RequiredEnv("TEST_PG_USER");
  settings.password = RequiredEnv("TEST_PG_PASSWORD");
  settings.directPort = OptionalEnv("TEST_PG_DIRECT_PORT");
  // Without a pooler both kinds of traffic use the same port.
  if (settings.directPort.empty()) settings.directPort = settings.port;
  // Being non-empty is what counts: even "0" switches the mode on.
  settings.viaPooler = !OptionalEnv("TEST_VIA_PGBOUNCER").empty();
  settings.viaCluster = !OptionalEnv("TEST_VIA_CLUSTER").empty();
  if (settings.viaCluster) {
    // The cluster implies the pooler, so code that asks only about viaPooler also holds for
    // cluster runs.
    settings.viaPooler = true;
    settings.clusterCtl = RequiredEnv("TEST_CLUSTER_CTL");
    std::string addresses = RequiredEnv("TEST_CLUSTER_INSTANCES");
    // Splits at commas and drops empty pieces. For "a,,b" start goes 0, 2, 3: "a" is kept, the
    // empty piece at 2 is skipped, and at 3 no comma is found, so the end is clamped to the size 4
    // and "b" is kept; start becomes 5 and the loop ends.
    for (std::size_t start = 0; start <= addresses.size();) {
      const std::size_t comma = std::min(addresses.find(',', start), addresses.size());
      if (comma > start)
        settings.instanceAddresses.push_back(addresses.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return settings;
}

}  // namespace

// Read at the first call and shared from then on, so later changes to the environment have no
// effect. If reading throws, the next call tries again.
const ClusterSettings& Cluster() {
  static const ClusterSettings settings = ReadClusterSettings();
  return settings;
}

// CREATE DATABASE has to be sent from a session on another database, hence the administrative
// connection to "postgres". It stays open because the destructor needs it for the drop.
Database::Database() : admin_(Connect("postgres")), name_(UniqueDatabaseName()) {
  try {
    Run(admin_, "CREATE DATABASE \"" + name_ + "\"");
    conn_ = Connect(name_);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the administrative
    // connection is closed here.
    PQfinish(admin_);
    throw;
  }
}

// A session still logging in has no role yet, and FORCE refuses to end it
// ("must be a member of the role whose process is being terminated"): a
// pooler may be opening one just then. A moment later it can be ended.
Database::~Database() {
  // The test's own session goes first, so the drop does not have to terminate it.
  PQfinish(conn_);
  for (int attempt = 1;; ++attempt) {
    try {
      Run(admin_, "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
      break;
    } catch (const std::exception& error) {
      // Twenty attempts with 100ms between them give a lingering login about two seconds. After
      // that the failure is recorded and not thrown, since an exception leaving a destructor would
      // end the whole test process.
      if (attempt == 20) {
        ADD_FAILURE() << error.what();
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  PQfinish(admin_);
}

void Database::Exec(const std::string& sql) { Run(conn_, sql); }

// Values come back as text. libpq gives an empty string for SQL NULL, so a test that must tell
// NULL from '' has to ask for that in its SQL.
Rows Database::Query(const std::string& sql) {
  const Result result = Run(conn_, sql);
  Rows rows(static_cast<std::size_t>(PQntuples(result.get())));
  for (std::size_t row = 0; row < rows.size(); ++row) {
    for (int column = 0; column < PQnfields(result.get()); ++column) {
      rows[row].emplace_back(PQgetvalue(result.get(), static_cast<int>(row), column));
    }
  }
  return rows;
}

// The result includes the surrounding quotes, ready to be pasted into a statement. Escaping needs
// the open connection because it depends on the session's encoding.
std::string Database::Literal(std::string_view text) const {
  std::unique_ptr<char, decltype(&PQfreemem)> quoted(
      PQescapeLiteral(conn_, text.data(), text.size()), &PQfreemem);
  if (!quoted) throw std::runtime_error(PQerrorMessage(conn_));
  return quoted.get();
}

// Hands the service the cluster's port, not directPort, so its traffic takes the pooler when there
// is one.
Vars ServiceSettings(const Database& database) {
  const ClusterSettings& cluster = Cluster();
  Vars settings{{"DB_HOST", cluster.host},    {"DB_PORT", cluster.port},
                {"DB_USER", cluster.user},    {"DB_PASSWORD", cluster.password},
                {"DB_NAME", database.Name()}, {"JWT_SECRET", std::string(kJwtSecret)}};
  // A pooler may run successive transactions on different server sessions, while a prepared
  // statement exists only in the session that prepared it.
  if (cluster.viaPooler) settings.emplace("DB_PREPARED_STATEMENTS", "off");
  return settings;
}

// ---- service ----

namespace {

// A successful connect is the whole check, and the probe closes without sending anything. The
// service sees it as a client that connects and leaves.
bool PortAccepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

// Run before a start, since a process still holding the port would answer AwaitListening's probe
// in place of the new service.
void AwaitPortFree(unsigned short port) {
  const auto deadline = Clock::now() + 10s;
  while (PortAccepts(port)) {
    if (Clock::now() > deadline) {
      throw std::runtime_error(fmt::format("port {} is still held by another process", port));
    }
    std::this_thread::sleep_for(50ms);
  }
}

bool NeedsDoubleQuotes(std::string_view value) {
  return value.find_first_of("'\\\n") != std::string_view::npos;
}

// Takes the text after a dollar sign. Lower-case letters do not count, so "$x" needs no escape
// while "$X", "$1" and "${" do.
bool StartsVariableName(std::string_view rest) {
  return !rest.empty() && (rest[0] == '{' || rest[0] == '_' || (rest[0] >= 'A' && rest[0] <= 'Z') ||
                           (rest[0] >= '0' && rest[0] <= '9'));
}

// A value the service's .env reader gives back unchanged.
std::string DotenvValue(std::string_view value) {
  if (value.empty()) return {};
  // The common case: single quotes hold dollars and double quotes as they are. Only a single
  // quote, a backslash or a newline forces the escaped form below.
  if (!NeedsDoubleQuotes(value)) return "'" + std::string(value) + "'";
  // Reached only by values that need double quotes: ab" has already gone out in single quotes,
  // while it's" is refused, as is anything ending in a backslash.
  if (value.ends_with('"') || value.ends_with('\\')) {
    throw std::invalid_argument(".env values cannot end in a double quote or a backslash");
  }
  std::string quoted = "\"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // The text it's $HOME leaves this loop as "it's \$HOME", and a real newline becomes the two
    // characters \n, which keeps the value on one line.
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '$' && StartsVariableName(value.substr(i + 1))) quoted += '\\';
    quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return quoted + "\"";
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as empty, so the logs can be polled before the child has
// created them.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Follows the shell's convention: an exit code stands as it is and a signal gives 128 plus its
// number, so SIGKILL (9) reads as 137.
int ExitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// Lets a sanitizer build of the service keep its settings.
void AddPassThrough(std::vector<std::string>& entries, const Vars& environment) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    // A value the test set itself wins, so no name is entered twice.
    if (value != nullptr && !environment.contains(name)) {
      entries.push_back(std::string(name) + "=" + value);
    }
  }
}

}  // namespace

Service::Service(const ServiceOptions& options) {
  char pattern[] = "/tmp/itest-service.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::system_error(errno, std::generic_category());
  root_ = pattern;
  workDir_ = root_ / "work";
  std::filesystem::create_directory(workDir_);
  if (Cluster().viaCluster) {
    RestartCluster(options);
    return;
  }
  if (options.dotenv) {
    std::string text;
    for (const auto& [name, value] : *options.dotenv)
      text += name + "=" + DotenvValue(value) + "\n";
    WriteFile(workDir_ / ".env", text);
  }
  // The port must be seen free before the spawn; afterwards an answer on it is taken as the new
  // service's.
  if (options.awaitListening) AwaitPortFree(kServicePort);
  Spawn(options.environment, options.descriptorLimit);
  if (options.awaitListening) AwaitListening();
}

void Service::RestartCluster(const ServiceOptions& options) {
  std::string text;
  const auto add = [&](const Vars& vars) {
    for (const auto& [name, value] : vars) {
      // The test's database host and port are left out, while the database name and the other
      // settings go through.
      if (name != "DB_HOST" && name != "DB_PORT") text += name + "=" + DotenvValue(value) + "\n";
    }
  };
  if (options.dotenv) add(*options.dotenv);
  add(options.environment);
  const std::filesystem::path settings = root_ / "cluster.env";
  WriteFile(settings, text);
  WriteFile(root_ / "stdout.log", "");
  WriteFile(root_ / "stderr.log", "");
  const std::string command =
      fmt::format("'{}' instances restart '{}' >'{}' 2>&1", Cluster().clusterCtl, settings.string(),
                  (root_ / "stderr.log").string());
  // The command's standard output and error both go to stderr.log, so the exception carries all it
  // printed.
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("restarting the cluster's instances failed: " + Stderr());
  }
  const auto deadline = Clock::now() + 20s;
  for (;;) {
    try {
      // A new client each round, because a refused connection or a missing answer throws and
      // leaves nothing to reuse. Both count as not ready yet until the deadline passes.
      if (Http().Request("GET", "/readyz").status == 200) return;
    } catch (const std::exception&) {
    }
    if (Clock::now() > deadline)
      throw std::runtime_error("the cluster did not answer /readyz within 20s");
    std::this_thread::sleep_for(100ms);
  }
}

// Everything that allocates memory is prepared before the fork. The child may call only
// async-signal-safe functions, since another thread could have held the allocator's lock at the
// moment of the fork.
void Service::Spawn(const Vars& environment, std::optional<unsigned> descriptorLimit) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment)
    entries.push_back(fmt::format("{}={}", name, value));
  AddPassThrough(entries, environment);
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  // These pointers lead into the strings of entries, which must not change or grow from here until
  // exec.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string out = (root_ / "stdout.log").string();
  const std::string err = (root_ / "stderr.log").string();
  char binary[] = SERVICE_BINARY;
  char* argv[] = {binary, nullptr};
  const pid_t parent = ::getpid();
  // Soft and hard limit are equal, so the service cannot raise its own. The zeros used without a
  // limit are never applied.
  const rlimit descriptors{descriptorLimit.value_or(0), descriptorLimit.value_or(0)};

  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "starting the service");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. A test process that dies
    // takes its service along, so port 8080 is never left held.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // that call, the parent id has already changed and the child leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    // Close-on-exec drops these originals at exec, while the duplicates at 0, 1 and 2 do not
    // inherit the flag and stay open for the service.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int stdoutFile = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int stderrFile = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || stdoutFile < 0 || stderrFile < 0 || ::dup2(in, 0) < 0 ||
        ::dup2(stdoutFile, 1) < 0 || ::dup2(stderrFile, 2) < 0 || ::chdir(workDir_.c_str()) != 0) {
      ::_exit(127);
    }
    if (descriptorLimit && ::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) ::_exit(127);
    // Ignored signals and the blocked mask survive exec, so both are reset; otherwise a test
    // runner that ignores SIGTERM would pass that on to the service.
    for (const int signal : {SIGPIPE, SIGTERM, SIGINT}) ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(binary, argv, envp.data());
    ::_exit(127);
  }
  pid_ = pid;
}

// Also returns when the process exits early or the time runs out, so a test still has to check
// Running() before relying on the service.
void Service::AwaitListening() {
  const auto deadline = Clock::now() + 20s;
  while (Running() && !PortAccepts(kServicePort)) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "the service did not listen on port " << kServicePort << " within 20s";
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

Service::~Service() {
  if (Cluster().viaCluster) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    return;
  }
  // Running() collects the status of a child that has already exited, so the kill goes only to a
  // process not yet reaped. The blocking waitpid then makes sure it is gone before the next test
  // starts one.
  if (Running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Printed before the directory is removed, since the logs live in it.
  if (::testing::Test::HasFailure()) {
    std::cout << "---- service stdout ----\n"
              << Stdout() << "---- service stderr ----\n"
              << Stderr() << "------------------------\n";
  }
  // The overload with an error code keeps a failed cleanup from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

bool Service::Running() {
  if (Cluster().viaCluster) return true;
  if (exitStatus_) return false;
  int status = 0;
  // WNOHANG returns 0 while the child runs. An exit status can be collected only once, so it is
  // stored, and later calls answer from exitStatus_ without waiting on a process id that may have
  // been reused.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) exitStatus_ = ExitStatusOf(status);
  return !exitStatus_;
}

// Empty when the timeout passes first. Through the cluster Running() is always true, so this waits
// out the full time and returns empty.
std::optional<int> Service::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Running() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return exitStatus_;
}

void Service::Signal(int signal) {
  if (Cluster().viaCluster) {
    ADD_FAILURE() << "no process to signal through the cluster";
    return;
  }
  if (Running()) ::kill(pid_, signal);
}

// A service that has already exited is not signalled, and its earlier status is returned. One that
// outlasts the timeout is recorded as a failure and killed, so the caller still gets a number,
// normally 137.
int Service::Stop(std::chrono::milliseconds timeout) {
  if (Cluster().viaCluster) {
    ADD_FAILURE() << "no process to stop through the cluster";
    return -1;
  }
  if (Running()) ::kill(pid_, SIGTERM);
  if (const auto status = WaitExit(timeout)) return *status;
  ADD_FAILURE() << "the service did not exit within " << timeout.count() << "ms of SIGTERM";
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exitStatus_ = ExitStatusOf(status);
  return *exitStatus_;
}

std::string Service::Stdout() const { return ReadFile(root_ / "stdout.log"); }
std::string Service::Stderr() const { return ReadFile(root_ / "stderr.log"); }

namespace {

// Searches the whole log on each round, so text written before the call also matches. The log is
// read before the clock is checked, which gives even a zero timeout one look.
bool WaitForText(const std::function<std::string()>& read, std::string_view text,
                 std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (read().find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

bool Service::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitForText([this] { return Stdout(); }, text, timeout);
}

bool Service::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitForText([this] { return Stderr(); }, text, timeout);
}

// ---- HTTP client ----

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

bool HasName(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers,
                             [&](const auto& header) { return SameName(header.first, name); });
}

}  // namespace

// Returns the first match. A missing header and an empty one both give "", and HasHeader tells
// them apart.
std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return {};
}

bool Response::HasHeader(std::string_view name) const { return HasName(headers, name); }

// This connect blocks and throws when refused. The timeout applies only to the reads and writes
// that follow.
Http::Http(unsigned short port, std::chrono::milliseconds timeout)
    : stream_(context_), timeout_(timeout) {
  stream_.connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port));
}

Http::Http(const std::string& address, unsigned short port, std::chrono::milliseconds timeout)
    : stream_(context_), timeout_(timeout) {
  // Beast's stream timeouts act only on asynchronous operations, so this connect is asynchronous:
  // an address that does not respond ends in a timeout error.
  stream_.expires_after(timeout);
  boost::system::error_code ec;
  stream_.async_connect(net::ip::tcp::endpoint(net::ip::make_address_v4(address), port),
                        [&](boost::system::error_code e) { ec = e; });
  RunUntilDone();
  if (ec) throw std::system_error(ec, "connecting to " + address);
}

void Http::RunUntilDone() {
  // An io_context that has run out of work stays stopped, and without the restart a second run()
  // would return at once with its handler uncalled. Since run() returns only after the handler,
  // handlers may capture the callers' locals by reference.
  context_.restart();
  context_.run();
}

// Sends the bytes as they are, which lets tests send malformed or pipelined requests.
void Http::SendRaw(std::string_view bytes) {
  boost::system::error_code ec;
  stream_.expires_after(timeout_);
  net::async_write(stream_, net::buffer(bytes.data(), bytes.size()),
                   [&](boost::system::error_code e, std::size_t) { ec = e; });
  RunUntilDone();
  if (ec) throw std::system_error(ec, "sending to the service");
}

std::optional<Response> Http::ReadResponse(bool toHeadRequest) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(std::uint64_t{64} * 1024 * 1024);
  // An answer to HEAD may announce a Content-Length with no body after it; without this the parser
  // would wait for those bytes until the timeout.
  parser.skip(toHeadRequest);
  boost::system::error_code ec;
  stream_.expires_after(timeout_);
  // Bytes read past the end of this response stay in buffer_, where the next call finds the answer
  // to a pipelined request.
  bhttp::async_read(stream_, buffer_, parser,
                    [&](boost::system::error_code e, std::size_t) { ec = e; });
  RunUntilDone();
  if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
      ec == net::error::connection_reset) {
    peerClosed_ = true;
  }
  // A timeout or a malformed response also gives nothing, but leaves peerClosed_ unset, so
  // ReadUntilClosed still checks for the close itself.
  if (ec) return std::nullopt;
  const auto& message = parser.get();
  Response response;
  response.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = message.body();
  return response;
}

Response Http::Request(std::string_view method, std::string_view target, std::string_view body,
                       const Headers& headers) {
  std::string text = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  if (!HasName(headers, "Host")) text += "Host: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) text += fmt::format("{}: {}\r\n", name, value);
  // The length is added only if the test gave no framing of its own, so conflicting or chunked
  // framing can be sent on purpose. An empty body gets no Content-Length at all.
  if (!body.empty() && !HasName(headers, "Content-Length") &&
      !HasName(headers, "Transfer-Encoding")) {
    text += fmt::format("Content-Length: {}\r\n", body.size());
  }
  text += "\r\n";
  text += body;
  SendRaw(text);
  auto response = ReadResponse(method == "HEAD");
  if (!response) throw std::runtime_error(fmt::format("no answer to {} {}", method, target));
  return std::move(*response);
}

bool Http::WaitClosed() { return ReadUntilClosed().has_value(); }

std::optional<std::string> Http::ReadUntilClosed() {
  // Starts with what ReadResponse read too far, so a second answer that arrived with the first is
  // not lost.
  std::string received = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  const auto deadline = Clock::now() + timeout_;
  char scratch[16 * 1024];
  while (!peerClosed_) {
    // One deadline covers all reads: each gets only the time left, so a peer that keeps sending
    // small pieces cannot stretch the wait.
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return std::nullopt;
    boost::system::error_code ec;
    std::size_t n = 0;
    stream_.expires_after(remaining);
    stream_.async_read_some(net::buffer(scratch), [&](boost::system::error_code e, std::size_t m) {
      ec = e;
      n = m;
    });
    RunUntilDone();
    received.append(scratch, n);
    if (ec == beast::error::timeout) return std::nullopt;
    // Errors other than the timeout, a reset among them, count as the peer having closed.
    if (ec) peerClosed_ = true;
  }
  return received;
}

// ---- sockets ----

TcpListener::TcpListener(unsigned short port, bool anyAddress)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // Allows binding while earlier connections on the same port are still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
  // For port 0 the kernel picks a free port, and getsockname below puts the real number into
  // address for port_.
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), fmt::format("listening on {}", port));
  }
  port_ = ntohs(address.sin_port);
}

TcpListener::~TcpListener() { ::close(fd_); }

// A listening socket becomes readable when a connection waits to be accepted. The zero timeout
// makes this a look at the present moment, and the connection stays queued.
bool TcpListener::HasPendingConnection() const {
  pollfd entry{fd_, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

// The temporary listener lives until its port has been read and then closes, so this process no
// longer listens on the returned number.
unsigned short ClosedPort() { return TcpListener().Port(); }

// ---- output ----

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    // Clamping to the size covers a last line without a newline. "a\r\n\nb" gives "a", "" and "b";
    // a newline at the very end adds no extra empty line.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string line(text.substr(0, end));
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

namespace {

std::string Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// Undoes the quoting of the target for the plain characters tests use.
std::string Unquoted(std::string_view quoted) {
  if (quoted.size() < 2) return std::string(quoted);
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    text += quoted[i];
  }
  return text;
}

// "[HTTP] date - time | status | latency | client | METHOD "target""
std::optional<RequestLog> ParseRequestLog(std::string_view line) {
  if (!line.starts_with("[HTTP] ")) return std::nullopt;
  std::vector<std::string_view> fields;
  // Only the first four bars separate fields; the rest stays whole, so a bar inside the target
  // does no harm. In "[HTTP] d - t | 200 | 1ms | c | GET "/x"" the status is field 1, the client
  // field 3, and the rest gives GET and /x.
  for (int i = 0; i < 4; ++i) {
    const std::size_t bar = line.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    fields.push_back(line.substr(0, bar));
    line.remove_prefix(bar + 1);
  }
  const std::string rest = Trimmed(line);
  const std::size_t quote = rest.find('"');
  if (quote == std::string::npos) return std::nullopt;
  RequestLog log;
  log.status = std::atoi(Trimmed(fields[1]).c_str());
  log.client = Trimmed(fields[3]);
  log.method = Trimmed(rest.substr(0, quote));
  log.target = Unquoted(rest.substr(quote));
  return log;
}

}  // namespace

// Through the cluster the given client is not used: each instance is asked directly and the texts
// are joined. A metric can then appear once per instance, and the reader has to add them up.
std::string MetricsText(Http& http) {
  if (!Cluster().viaCluster) return http.Request("GET", "/metrics").body;
  std::string text;
  for (const std::string& address : Cluster().instanceAddresses) {
    text += Http(address, kServicePort).Request("GET", "/metrics").body;
  }
  return text;
}

// Lines that are not request logs, such as startup messages, are skipped, and the order of the
// output is kept.
std::vector<RequestLog> RequestLogs(std::string_view output) {
  std::vector<RequestLog> logs;
  for (const std::string& line : Lines(output)) {
    if (auto log = ParseRequestLog(line)) logs.push_back(std::move(*log));
  }
  return logs;
}

}  // namespace itest

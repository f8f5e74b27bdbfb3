/*
 * Runs carrivo-server as a child process and talks to it over HTTP. A start spawns the program,
 * waits for the line that names its address, and keeps the port and base URL from it; the control
 * and log methods build their requests on that URL, so they need a running server. The data folder
 * and port outlive kill(), which is what lets a restart continue where the last process stopped.
 * Failures here are thrown, not recorded as test failures.
 */
#include "support/server_process.hpp"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "support/http_client.hpp"

namespace carrivo::testing {

namespace fs = platform::fs;

std::filesystem::path built_program(std::string_view name) {
  std::filesystem::path p = std::filesystem::path(CARRIVO_BIN_DIR) / std::string(name);
#ifdef _WIN32
  // `+=` extends the file name itself, where `/=` would add a path component.
  p += ".exe";
#endif
  return p;
}

bool never_started(std::optional<int> exit_code, bool wrote_nothing) {
#ifdef _WIN32
  // The status does not fit a signed 32-bit int, so the cast turns it into -1073741502, the form
  // it has as an int exit code.
  constexpr int kDllInitFailed = static_cast<int>(0xC0000142u);
  return wrote_nothing && (!exit_code || *exit_code == kDllInitFailed);
#else
  (void)exit_code;
  (void)wrote_nothing;
  return false;
#endif
}

ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options)) {
  // The process id and 16 random hex digits keep servers of parallel test processes, and several
  // within one test, in separate folders.
  data_dir_ = platform::temp_dir() / fmt::format("carrivo-server-{}-{:016x}", platform::current_pid(),
                                                 platform::thread_random_u64());
  try {
    start();
  } catch (...) {
    (void)fs::remove_all(data_dir_);  // no destructor runs for a constructor that throws
    throw;
  }
}

ServerProcess::~ServerProcess() {
  // The server has to be gone before its folder is removed: it could still write there, and
  // Windows refuses to delete files held open.
  kill();
  (void)fs::remove_all(data_dir_);
}

void ServerProcess::kill() {
  if (!child_.valid()) return;
  (void)child_.kill();
  (void)child_.wait();
  // An empty child makes valid() false, so a second kill() does nothing and start() is free to
  // spawn again.
  child_ = platform::process::Child{};
}

void ServerProcess::restart() {
  kill();
  start();
}

void ServerProcess::start() {
  if (child_.valid()) return;
  // Once more only when the first start never ran (see never_started).
  if (!start_once(true)) (void)start_once(false);
}

// port_ is 0 on the first start and afterwards holds the port the server reported, so a later
// start asks for that same one.
bool ServerProcess::start_once(bool may_retry) {
  platform::process::SpawnOptions o;
  o.argv = {fs::path_to_utf8(built_program("carrivo-server")),
            "--data",
            fs::path_to_utf8(data_dir_),
            "--host",
            "127.0.0.1",
            "--port",
            std::to_string(port_)};
  if (options_.faults) o.argv.push_back("--test-faults");
  if (options_.now) {
    o.argv.push_back("--now");
    o.argv.push_back(*options_.now);
  }
  for (const auto& a : options_.extra_args) o.argv.push_back(a);
  o.stdin_mode = platform::process::Stdio::Null;
  o.stdout_mode = platform::process::Stdio::Pipe;
  auto spawned = platform::process::Child::spawn(o);
  if (!spawned) throw std::runtime_error("cannot start carrivo-server: " + spawned.error().message);
  child_ = std::move(*spawned);

  // The first line names the address; the server writes nothing more to stdout.
  std::string line;
  // One deadline covers the whole line, not each read: if the first piece takes 5 seconds, the
  // next read may wait 15 at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::uint8_t buf[256];
    // Past the deadline `left` is zero or negative; the read then still gets 1 ms.
    auto n = child_.read_stdout(buf, std::max(left, std::chrono::milliseconds(1)));
    if (!n || *n == 0) {
      // Only a clean end of output before the first byte can mean a start that never ran. A read
      // error, or an end in the middle of the line, goes on to the throw below.
      if (may_retry && line.empty() && n) {
        const auto ended = child_.wait_for(std::chrono::seconds(5));
        if (ended && *ended && never_started((*ended)->code, true)) {
          child_ = platform::process::Child{};
          return false;
        }
      }
      kill();
      throw std::runtime_error("carrivo-server did not report its address: " +
                               (n ? std::string("it ended") : n.error().message));
    }
    line.append(reinterpret_cast<const char*>(buf), *n);
  }
  line.resize(line.find('\n'));
  if (line.ends_with('\r')) line.pop_back();  // Windows text-mode output
  const auto at = line.rfind(':');
  const auto url_at = line.find("http://");
  if (at == std::string::npos || url_at == std::string::npos) {
    kill();
    throw std::runtime_error("unexpected first line from carrivo-server: " + line);
  }
  port_ = static_cast<std::uint16_t>(std::stoul(line.substr(at + 1)));
  base_url_ = line.substr(url_at);
  return true;
}

void ServerProcess::control(const std::string& method, const std::string& path,
                            const std::string& body) const {
  auto r = http(method, base_url_ + path, {"Content-Type: application/json"}, body);
  // A refused request throws here, so a test cannot go on believing that its fault or clock is in
  // place.
  if (r.status < 200 || r.status > 299) {
    throw std::runtime_error(
        fmt::format("control request {} {} failed: {} {}{}", method, path, r.status, r.body, r.error));
  }
}

void ServerProcess::add_fault(const nlohmann::json& rule) { control("POST", "/_test/faults", rule.dump()); }

void ServerProcess::clear_faults() { control("DELETE", "/_test/faults"); }

nlohmann::json ServerProcess::requests() const {
  auto r = http("GET", base_url_ + "/_test/requests");
  if (r.status != 200) throw std::runtime_error("cannot read the server's request log: " + r.body + r.error);
  return nlohmann::json::parse(r.body);
}

std::size_t ServerProcess::count_requests(std::string_view endpoint) const {
  std::size_t n = 0;
  // The log is fetched once for each call, so the count is a snapshot; an entry without an
  // endpoint makes at() throw.
  for (const auto& e : requests()) n += e.at("endpoint") == endpoint ? 1 : 0;
  return n;
}

std::vector<std::string> ServerProcess::read_ranges() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    if (r.at("endpoint") == "read") out.push_back(r.at("range").get<std::string>());
  }
  return out;
}

void ServerProcess::clear_requests() { control("DELETE", "/_test/requests"); }

void ServerProcess::set_now(std::int64_t unix_seconds) {
  // The double braces make a JSON object of one pair: 0 is sent as {"now":0}.
  control("POST", "/_test/clock", nlohmann::json{{"now", unix_seconds}}.dump());
}

}  // namespace carrivo::testing

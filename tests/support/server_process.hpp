// Runs the built carrivo-server as a real process on 127.0.0.1 with a fresh data folder, for
// whole-program tests; fault injection through the server's test-mode control requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"

namespace carrivo::testing {

struct ServerOptions {
  bool faults = true;              // start with --test-faults
  std::optional<std::string> now;  // --now: unix seconds or YYYY-MM-DDTHH:MM:SSZ
  std::vector<std::string> extra_args;
};

class ServerProcess {
 public:
  // Starts the server; throws std::runtime_error when it does not come up.
  explicit ServerProcess(ServerOptions options = {});
  // Kills the server and removes its data folder.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // "http://127.0.0.1:<port>", without a trailing '/'.
  const std::string& base_url() const { return base_url_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::uint32_t pid() const { return child_.pid(); }

  // Kills the server (no clean shutdown, like a crash) and starts it again on the same port with
  // the same data folder. Fault rules and the request log start empty again.
  void restart();
  void kill();  // ends the server; start() brings it back
  void start();

  // Fault injection (needs options.faults): one rule object or an array of them; see
  // `carrivo-server --help` and server/README.md for the fields.
  void add_fault(const nlohmann::json& rule);
  void clear_faults();
  // Every request served since the start or the last clear: endpoint, method, path, range, status.
  nlohmann::json requests() const;
  std::size_t count_requests(std::string_view endpoint) const;
  // The Range header of every read request so far, in the order they came.
  std::vector<std::string> read_ranges() const;
  void clear_requests();
  // Fixes the server's clock (unix seconds).
  void set_now(std::int64_t unix_seconds);

 private:
  // False when this start never ran and `may_retry` allows another; throws on any other failure.
  bool start_once(bool may_retry);
  void control(const std::string& method, const std::string& path, const std::string& body = {}) const;

  ServerOptions options_;
  std::filesystem::path data_dir_;
  platform::process::Child child_;
  std::uint16_t port_ = 0;
  std::string base_url_;
};

// Whether a child that ended with `exit_code` (none: it could not be created) and wrote nothing
// never ran a line of its own. Under a loaded wine a start now and then fails that way: the process
// cannot be created, or it dies while its DLLs load (STATUS_DLL_INIT_FAILED). That is no result of
// the program, so the test support starts it once more; never the product, which reports it.
bool never_started(std::optional<int> exit_code, bool wrote_nothing);

// Path of a built program (carrivo, carrivo-server) in the build folder.
std::filesystem::path built_program(std::string_view name);

}  // namespace carrivo::testing

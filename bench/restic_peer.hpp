// The peer the whole-command benchmarks run against: restic (Debian) with its repository served by
// `rclone serve restic` on 127.0.0.1, on a free port, started here and stopped with this object. The
// password is in a file of the benchmark's work folder; restic's cache is in that folder too.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"

namespace carrivo::bench {

class ResticPeer {
 public:
  // Starts the repository server over a folder of `work`; fails the benchmark when it does not come up.
  explicit ResticPeer(const fs::Path& work) : work_(work) {
    const fs::Path root = work / "restic-repos";
    if (!fs::create_dirs(root) || !fs::create_dirs(work / "restic-cache")) fail("cannot create the restic folders");
    {
      std::ofstream pass(work / "restic-password");
      pass << "carrivo-bench-restic-password\n";
      std::ofstream config(work / "rclone.conf");
    }
    port_ = free_port();
    platform::process::SpawnOptions o;
    o.argv = {"rclone", "--config", fs::path_to_utf8(work / "rclone.conf"), "serve", "restic",
              "--addr", fmt::format("127.0.0.1:{}", port_), fs::path_to_utf8(root)};
    o.search_path = true;
    o.stdin_mode = platform::process::Stdio::Null;
    o.stdout_mode = platform::process::Stdio::Null;
    o.stderr_mode = platform::process::Stdio::Null;
    o.new_group = true;
    auto child = platform::process::Child::spawn(o);
    if (!child) fail("cannot start rclone serve restic: " + child.error().message);
    server_ = std::move(*child);
    for (int i = 0; i < 200 && !accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!accepts()) fail("rclone serve restic does not answer");
  }
  ~ResticPeer() {
    (void)server_.kill();
    (void)server_.wait();
  }
  ResticPeer(const ResticPeer&) = delete;
  ResticPeer& operator=(const ResticPeer&) = delete;

  // The shell words in front of a restic command for the repository `name`.
  std::string restic(const std::string& name) const {
    return fmt::format("RESTIC_PASSWORD_FILE={} RESTIC_CACHE_DIR={} restic -q -r rest:http://127.0.0.1:{}/{}/",
                       quoted(work_ / "restic-password"), quoted(work_ / "restic-cache"), port_, name);
  }
  // A fresh repository `name` (not timed).
  void init(const std::string& name) const { shell(restic(name) + " init >/dev/null"); }
  // Removes the repository `name` (not timed).
  void drop(const std::string& name) const { (void)fs::remove_all(work_ / "restic-repos" / name); }
  // The command line that backs `dir` up into the repository.
  std::string backup(const std::string& name, const fs::Path& dir) const {
    return restic(name) + " backup " + quoted(dir);
  }
  // The command line that restores the repository's latest snapshot under `target`.
  std::string restore(const std::string& name, const fs::Path& target) const {
    return restic(name) + " restore latest --target " + quoted(target);
  }

 private:
  static std::uint16_t free_port() {
    const auto port = platform::net::free_loopback_port();
    if (!port) fail("cannot find a free port");
    return *port;
  }
  bool accepts() const {
    return platform::net::tcp_reachable(fmt::format("127.0.0.1:{}", port_), std::chrono::seconds(1));
  }

  fs::Path work_;
  std::uint16_t port_ = 0;
  platform::process::Child server_;
};

// The machine's load averages, printed with the figures.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  return fmt::format("{:.2f} {:.2f} {:.2f}", a, b, c);
}

// `name ours=... BASE=... ratio=... restic=... ratio_restic=...`; without a base name, only restic.
inline void peer_line(const std::string& name, double ours, const std::string& base_name, double base,
                      double restic, int precision) {
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::string out = fmt::format("{} ours={:.{}f}", name, ours, precision);
  if (!base_name.empty()) out += fmt::format(" {}={:.{}f} ratio={:.3f}", base_name, base, precision, ratio(ours, base));
  out += fmt::format(" restic={:.{}f} ratio_restic={:.3f}", restic, precision, ratio(ours, restic));
  std::printf("%s\n", out.c_str());
}

}  // namespace carrivo::bench

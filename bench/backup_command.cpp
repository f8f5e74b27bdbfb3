// `carrivo backup DATASET --yes` against carrivo-server on 127.0.0.1, against the baseline
// `tar -cf - | zstd -3 -T1 | age -r KEY` into a file, then curl uploading it in 8 MiB parts to the
// same server (upload_curl.sh), in the same run. Both are timed by /usr/bin/time (wall, user+system
// CPU, peak resident set of the largest process).
//   backup_command_bench DATASET [--runs N]
// Prints `name ours=... baseline=... ratio=...` lines.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/kdf/kdf.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "support/server_process.hpp"

namespace fs = carrivo::platform::fs;
namespace proc = carrivo::platform::process;

namespace {

struct Figures {
  double wall = 0;
  double cpu = 0;
  double peak_mib = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs argv under /usr/bin/time; false when it fails.
bool timed(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
           const fs::Path& times, Figures& out) {
  argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%e %U %S %M", "-o", fs::path_to_utf8(times)});
  proc::SpawnOptions o;
  o.argv = argv;
  o.env = env;
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Pipe;
  auto r = proc::run(o);
  if (!r || !r->status.success()) {
    fmt::print(stderr, "failed: {}\n{}\n", argv[6], r ? r->err : r.error().message);
    return false;
  }
  std::istringstream in(fs::read_file(times).value_or(""));
  double user = 0, sys = 0, kib = 0;
  in >> out.wall >> user >> sys >> kib;
  out.cpu = user + sys;
  out.peak_mib = kib / 1024.0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: backup_command_bench DATASET [--runs N]\n");
    return 2;
  }
  const fs::Path dataset = fs::path_from_utf8(argv[1]);
  int runs = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::stoi(argv[i + 1]);
  }
  const fs::Path work = carrivo::platform::temp_dir() /
                        fmt::format("cv-bench-backup-{:016x}", carrivo::platform::thread_random_u64());
  (void)fs::create_dirs(work);

  carrivo::testing::ServerOptions so;
  so.faults = false;
  carrivo::testing::ServerProcess server(so);
  const std::string carrivo = fs::path_to_utf8(carrivo::testing::built_program("carrivo"));
  const std::string script = fs::path_to_utf8(fs::Path(CARRIVO_SOURCE_DIR) / "bench" / "upload_curl.sh");

  // The baseline's recipient key.
  proc::SpawnOptions keygen_options;
  keygen_options.argv = {"age-keygen"};
  keygen_options.search_path = true;
  keygen_options.stdout_mode = proc::Stdio::Pipe;
  keygen_options.stderr_mode = proc::Stdio::Null;
  auto keygen = proc::run(keygen_options);
  if (!keygen || !keygen->status.success()) {
    fmt::print(stderr, "age-keygen failed\n");
    return 1;
  }
  std::string recipient;
  {
    std::istringstream lines(keygen->out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("# public key: ")) recipient = line.substr(14);
    }
  }

  std::vector<double> ours_wall, ours_cpu, ours_peak, base_wall, base_cpu, base_peak;
  for (int run = 0; run < runs; ++run) {
    const fs::Path home = work / fmt::format("home-{}", run);
    (void)fs::create_dirs(home / "tmp");
    Figures ours;
    if (!timed({carrivo, "backup", fs::path_to_utf8(dataset), "--yes"},
               {{"CARRIVO_HOME", fs::path_to_utf8(home / "config")},
                {"HOME", fs::path_to_utf8(home)},
                {"TMPDIR", fs::path_to_utf8(home / "tmp")},
                {"PATH", "/usr/bin:/bin"},
                {"CARRIVO_URL", server.base_url()}},
               work / "ours.time", ours)) {
      return 1;
    }

    // The baseline: archive, compress and encrypt into a file, split it into parts, upload them.
    carrivo::kdf::Keys keys;
    keys.lookup_id = fmt::format("{:04x}", run) + std::string(28, 'c');
    carrivo::platform::os_random(keys.write_token.span());
    const fs::Path parts = work / fmt::format("parts-{}", run);
    (void)fs::create_dirs(parts);
    const std::string pipeline = fmt::format(
        "set -euo pipefail; tar -cf - -C '{0}' '{1}' | zstd -q -3 -T1 | age -r '{2}' > '{3}/blob'; "
        "size=$(stat -c %s '{3}/blob'); split -b 8388608 -d -a 4 '{3}/blob' '{3}/part-'; rm '{3}/blob'; "
        "bash '{4}' '{5}' '{3}' \"$size\" '{6}' '{7}' '{8}'",
        fs::path_to_utf8(dataset.parent_path()), fs::path_to_utf8(dataset.filename()), recipient,
        fs::path_to_utf8(parts), script, server.base_url(), keys.lookup_id, carrivo::kdf::write_token_b64(keys),
        carrivo::kdf::key_fingerprint(keys));
    Figures base;
    if (!timed({"bash", "-c", pipeline}, {}, work / "base.time", base)) return 1;
    (void)fs::remove_all(parts);
    (void)fs::remove_all(home);

    fmt::print("run {}: ours {:.2f} s wall {:.2f} s CPU {:.1f} MiB peak; baseline {:.2f} s wall {:.2f} s CPU {:.1f} MiB "
               "peak\n",
               run + 1, ours.wall, ours.cpu, ours.peak_mib, base.wall, base.cpu, base.peak_mib);
    ours_wall.push_back(ours.wall);
    ours_cpu.push_back(ours.cpu);
    ours_peak.push_back(ours.peak_mib);
    base_wall.push_back(base.wall);
    base_cpu.push_back(base.cpu);
    base_peak.push_back(base.peak_mib);
  }
  const auto line = [](const char* name, double a, double b) {
    fmt::print("{} ours={:.2f} baseline={:.2f} ratio={:.2f}\n", name, a, b, b > 0 ? a / b : 0.0);
  };
  line("backup_command_wall_s", median(ours_wall), median(base_wall));
  line("backup_command_cpu_s", median(ours_cpu), median(base_cpu));
  line("backup_command_peak_rss_mib", median(ours_peak), median(base_peak));
  (void)fs::remove_all(work);
  return 0;
}

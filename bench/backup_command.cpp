// `carrivo backup DATASET --yes` against carrivo-server on 127.0.0.1, against two baselines in the
// same run, taking turns: `tar -cf - | zstd -3 -T1 | age -r KEY` into a file, then curl uploading it in
// 8 MiB parts to the same server (upload_curl.sh); and the peer restic backing the same folder up into
// a fresh repository per run served by `rclone serve restic` on 127.0.0.1. restic finds no configs of
// its own, so `carrivo backup DATASET --yes --no-configs` is measured too, against restic alone. Each
// is timed by /usr/bin/time (wall, user+system CPU, peak resident set of the largest process).
//   backup_command_bench DATASET [--runs N]     (or --dataset DATASET)
// Prints `name ours=... tar_zstd_age_curl=... ratio=... restic=... ratio_restic=...` lines, medians.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "core/kdf/kdf.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "restic_peer.hpp"
#include "support/server_process.hpp"

namespace fs = carrivo::platform::fs;
namespace proc = carrivo::platform::process;

namespace {

struct Figures {
  double wall = 0;
  double cpu = 0;
  double peak_mib = 0;
};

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
    fmt::print(stderr, "failed: {}\n{}\n", argv[argv.size() - 1], r ? r->err : r.error().message);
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
  const auto [dataset, runs] = carrivo::bench::dir_and_runs(argc, argv, "backup_command_bench");
  const fs::Path work = carrivo::platform::temp_dir() /
                        fmt::format("cv-bench-backup-{:016x}", carrivo::platform::thread_random_u64());
  (void)fs::create_dirs(work);
  const std::string load_before = carrivo::bench::load_average();

  carrivo::testing::ServerOptions so;
  so.faults = false;
  carrivo::testing::ServerProcess server(so);
  carrivo::bench::ResticPeer peer(work);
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

  // One program's figures over the runs.
  struct Series {
    std::vector<double> wall, cpu, peak;
    void add(const Figures& f) {
      wall.push_back(f.wall);
      cpu.push_back(f.cpu);
      peak.push_back(f.peak_mib);
    }
  };
  Series ours_s, base_s, restic_s, bare_s;
  // carrivo backup with its own user: state, home and temporary folder in the work folder.
  const auto carrivo_backup = [&](const fs::Path& home, bool no_configs, Figures& out) {
    (void)fs::create_dirs(home / "tmp");
    std::vector<std::string> args{carrivo, "backup", fs::path_to_utf8(dataset), "--yes"};
    if (no_configs) args.push_back("--no-configs");
    const bool ok = timed(args,
                          {{"CARRIVO_HOME", fs::path_to_utf8(home / "config")},
                           {"HOME", fs::path_to_utf8(home)},
                           {"TMPDIR", fs::path_to_utf8(home / "tmp")},
                           {"PATH", "/usr/bin:/bin"},
                           {"CARRIVO_URL", server.base_url()}},
                          work / "ours.time", out);
    (void)fs::remove_all(home);
    return ok;
  };
  // Each timed step starts right after the stored output of the step before it is removed (untimed).
  // Memory freed that way is what the next step's writes take first; on a machine whose free memory
  // goes back to its host after a while, a step that follows no removal would pay for fresh pages.
  const fs::Path stored = server.data_dir() / "backups";
  const auto drop_stored = [&] {
    if (auto names = fs::list_dir(stored)) {
      for (const auto& e : *names) (void)fs::remove_all(stored / fs::path_from_utf8(e.name));
    }
  };
  for (int run = 0; run < runs; ++run) {
    Figures ours;
    if (!carrivo_backup(work / fmt::format("home-{}", run), false, ours)) return 1;
    drop_stored();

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
    drop_stored();

    // The peer: a fresh repository for this run (made untimed), then its backup of the same folder.
    const std::string repo = fmt::format("run{}", run);
    peer.init(repo);
    Figures restic;
    if (!timed({"/bin/sh", "-c", peer.backup(repo, dataset) + " >/dev/null"}, {}, work / "restic.time", restic))
      return 1;
    peer.drop(repo);

    Figures bare;
    if (!carrivo_backup(work / fmt::format("bare-home-{}", run), true, bare)) return 1;
    drop_stored();

    fmt::print("run {}: ours {:.2f} s wall {:.2f} s CPU {:.1f} MiB peak; tar_zstd_age_curl {:.2f} s wall {:.2f} s "
               "CPU {:.1f} MiB peak; restic {:.2f} s wall {:.2f} s CPU {:.1f} MiB peak; ours --no-configs {:.2f} s "
               "wall {:.2f} s CPU {:.1f} MiB peak\n",
               run + 1, ours.wall, ours.cpu, ours.peak_mib, base.wall, base.cpu, base.peak_mib, restic.wall,
               restic.cpu, restic.peak_mib, bare.wall, bare.cpu, bare.peak_mib);
    ours_s.add(ours);
    base_s.add(base);
    restic_s.add(restic);
    bare_s.add(bare);
  }
  using carrivo::bench::median;
  using carrivo::bench::peer_line;
  const char* base = "tar_zstd_age_curl";
  peer_line("backup_command_wall_s", median(ours_s.wall), base, median(base_s.wall), median(restic_s.wall), 2);
  peer_line("backup_command_cpu_s", median(ours_s.cpu), base, median(base_s.cpu), median(restic_s.cpu), 2);
  peer_line("backup_command_peak_rss_mib", median(ours_s.peak), base, median(base_s.peak), median(restic_s.peak), 1);
  peer_line("backup_command_no_configs_wall_s", median(bare_s.wall), "", 0, median(restic_s.wall), 2);
  peer_line("backup_command_no_configs_cpu_s", median(bare_s.cpu), "", 0, median(restic_s.cpu), 2);
  peer_line("backup_command_no_configs_peak_rss_mib", median(bare_s.peak), "", 0, median(restic_s.peak), 1);
  fmt::print("backup_command_runs {} load_before {} load_after {}\n", runs, load_before,
             carrivo::bench::load_average());
  (void)fs::remove_all(work);
  return 0;
}

// The whole restore command: a data set folder packed into a backup, stored on carrivo-server on
// 127.0.0.1, then `carrivo restore CODE --target T --yes` into an empty target, against curl of a
// stored file of the same data as tar | zstd -3 | age, piped through `age -d`, `zstd -d` and
// `tar -x`, then `sync`, and against the peer restic: the same folder backed up (untimed) into a fresh
// repository served by `rclone serve restic` on 127.0.0.1, then `restic restore latest --target T`
// followed by `sync`; the three take turns in the same run. Wall time, CPU time (user+sys of the
// command and its children, which stays meaningful on a busy machine) and peak memory (the largest
// process), medians of --runs runs.
//
//   restore_bench DIR [--runs N] [--ours-only]     (or --dataset DIR)
// Prints `name ours=... curl_age_zstd_tar=... ratio=... restic=... ratio_restic=...` lines; with
// --ours-only (for profiling) only our command runs and the lines carry ours= alone.
// CARRIVO_BENCH_WRAP, when set, is put in front of our command: a profiler
// (`strace -c -f -o FILE`, `perf record -g -o FILE --`) sees the restore and nothing else;
// CARRIVO_BENCH_BIN, when set, is the program run instead of this build's carrivo.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "core/client/server_client.hpp"
#include "core/backup/upload.hpp"
#include "core/code/code.hpp"
#include "core/kdf/kdf.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "restic_peer.hpp"
#include "support/server_process.hpp"

namespace {

namespace fs = carrivo::platform::fs;
namespace process = carrivo::platform::process;
using carrivo::bench::fail;
using carrivo::bench::median;
using carrivo::bench::quoted;
using carrivo::bench::shell;
using Clock = std::chrono::steady_clock;

constexpr const char* kCode = "B3NC-HRES-T0RE-4K7Q";

carrivo::kdf::Keys keys_of(const char* text) {
  auto code = carrivo::code::parse_code(text);
  if (!code) fail("bad code");
  auto keys = carrivo::kdf::derive_keys(*code);
  if (!keys) fail("key derivation failed");
  return std::move(*keys);
}

struct Measured {
  double seconds = 0;
  double cpu_seconds = 0;
  double peak_mib = 0;
};

// Runs the shell line under /usr/bin/time: wall time here; the largest process's peak RSS and the
// user and system time of the line and everything it waited for, from time.
Measured timed(const std::string& line, const fs::Path& rss_file) {
  const auto t0 = Clock::now();
  shell(fmt::format("/usr/bin/time -f '%M %U %S' -o {} /bin/sh -c {}", quoted(rss_file),
                    quoted(fs::path_from_utf8(line))));
  const auto t1 = Clock::now();
  auto text = fs::read_file(rss_file);
  if (!text) fail("no peak memory figure");
  double rss_kib = 0, user = 0, sys = 0;
  if (std::sscanf(text->c_str(), "%lf %lf %lf", &rss_kib, &user, &sys) != 3) fail("unreadable figures from time");
  return {std::chrono::duration<double>(t1 - t0).count(), user + sys, rss_kib / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
  bool ours_only = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--ours-only")
      ours_only = true;
    else
      rest.push_back(argv[i]);
  }
  const auto [dir, runs] = carrivo::bench::dir_and_runs(static_cast<int>(rest.size()), rest.data(), "restore_bench");
  const char* wrap_env = std::getenv("CARRIVO_BENCH_WRAP");
  const std::string wrap = wrap_env ? std::string(wrap_env) + " " : std::string();

  const fs::Path work = carrivo::platform::temp_dir() /
                        fmt::format("carrivo-restore-bench-{:016x}", carrivo::platform::thread_random_u64());
  for (const char* sub : {"home", "config", "tmp"})
    if (!fs::create_dirs(work / sub)) fail("cannot create the work folder");
  const carrivo::kdf::Keys keys = keys_of(kCode);
  const fs::Path blob = work / "backup.cvbk";
  (void)carrivo::bench::write_backup(dir, blob, keys);
  const std::uint64_t blob_len = fs::status(blob)->size;
  // The baseline's stored file: the same files as one tar, compressed and encrypted by stock tools.
  const fs::Path age_key = work / "age.key";
  const fs::Path age_file = work / "data.tar.zst.age";
  const carrivo::kdf::Keys age_keys = keys_of("B3NC-HBAS-E11N-E4K7");
  if (!ours_only) {
    shell(fmt::format("age-keygen -o {} 2>/dev/null", quoted(age_key)));
    shell(fmt::format("tar -cf - -C {} {} | zstd -3 -T1 -q -c | age -r \"$(age-keygen -y {})\" > {}",
                      quoted(dir.parent_path()), quoted(dir.filename()), quoted(age_key), quoted(age_file)));
  }

  carrivo::testing::ServerOptions server_options;
  server_options.faults = false;
  carrivo::testing::ServerProcess server(server_options);
  auto client = carrivo::client::new_client(server.base_url());
  if (!client) fail(client.error().message());
  carrivo::bench::upload_or_fail(*client, keys, blob);
  if (!ours_only) carrivo::bench::upload_or_fail(*client, age_keys, age_file);
  const std::string age_url = server.base_url() + "/api/backups/" + age_keys.lookup_id;
  // The peer's repository, fresh for this run, holding one snapshot of the same folder.
  const std::string load_before = carrivo::bench::load_average();
  std::optional<carrivo::bench::ResticPeer> peer;
  if (!ours_only) {
    peer.emplace(work);
    peer->init("restore");
    shell(peer->backup("restore", dir) + " >/dev/null");
  }

  // A user of its own for the program: its state, home and staging folder in the work folder.
  const std::string env =
      fmt::format("CARRIVO_HOME={} HOME={} TMPDIR={} CARRIVO_URL={}", quoted(work / "config"),
                  quoted(work / "home"), quoted(work / "tmp"), server.base_url());
  // CARRIVO_BENCH_BIN names another build of the program (an earlier one, for a before and after).
  const char* bin_env = std::getenv("CARRIVO_BENCH_BIN");
  const fs::Path carrivo = bin_env ? fs::path_from_utf8(bin_env) : fs::path_from_utf8(CARRIVO_BIN_DIR) / "carrivo";
  const fs::Path target = work / "target";
  const fs::Path rss = work / "rss";
  std::vector<Measured> ours, base, restic;
  for (int i = 0; i < runs; ++i) {
    (void)fs::remove_all(target);
    ours.push_back(timed(fmt::format("env {} {}{} restore {} --target {} --yes >/dev/null 2>&1 && sync", env, wrap,
                                     quoted(carrivo), kCode, quoted(target)),
                         rss));
    if (fs::is_missing(target / "data")) fail("the restore wrote nothing");
    (void)fs::remove_all(target);
    if (ours_only) continue;
    if (!fs::create_dirs(target)) fail("cannot create the extraction folder");
    base.push_back(timed(fmt::format("curl -s -f {} | age -d -i {} | zstd -d -q -c | tar -xf - -C {} && sync",
                                     age_url, quoted(age_key), quoted(target)),
                         rss));
    (void)fs::remove_all(target);
    restic.push_back(timed(peer->restore("restore", target) + " >/dev/null && sync", rss));
    if (fs::is_missing(target)) fail("restic restored nothing");
    (void)fs::remove_all(target);
  }
  const auto med = [](const std::vector<Measured>& v, double Measured::*field) {
    std::vector<double> xs;
    for (const auto& m : v) xs.push_back(m.*field);
    return xs.empty() ? 0.0 : median(xs);
  };
  std::printf("backup_bytes %llu runs %d\n", static_cast<unsigned long long>(blob_len), runs);
  using carrivo::bench::peer_line;
  const char* base_name = "curl_age_zstd_tar";
  const std::pair<const char*, double Measured::*> figures[] = {
      {"restore_seconds", &Measured::seconds}, {"restore_cpu_seconds", &Measured::cpu_seconds},
      {"restore_peak_mib", &Measured::peak_mib}};
  for (const auto& [name, field] : figures) {
    const int precision = field == &Measured::peak_mib ? 1 : 3;
    if (ours_only)
      std::printf("%s ours=%.*f\n", name, precision, med(ours, field));
    else
      peer_line(name, med(ours, field), base_name, med(base, field), med(restic, field), precision);
  }
  std::printf("restore_load_before %s load_after %s\n", load_before.c_str(), carrivo::bench::load_average().c_str());
  (void)fs::remove_all(work);
  return 0;
}

// The whole restore command: a data set folder packed into a backup, stored on carrivo-server on
// 127.0.0.1, then `carrivo restore CODE --target T --yes` into an empty target, against curl of a
// stored file of the same data as tar | zstd -3 | age, piped through `age -d`, `zstd -d` and
// `tar -x`, then `sync`, and against the peer restic: the same folder backed up (untimed) into a fresh
// repository served by `rclone serve restic` on 127.0.0.1, then `restic restore latest --target T`
// followed by `sync`; the three take turns in the same run. Wall time and peak memory (the largest
// process), medians of --runs runs.
//
//   restore_bench DIR [--runs N]     (or --dataset DIR)
// Prints `name ours=... curl_age_zstd_tar=... ratio=... restic=... ratio_restic=...` lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  double peak_mib = 0;
};

// Runs the shell line under /usr/bin/time: wall time here, the largest process's peak RSS from time.
Measured timed(const std::string& line, const fs::Path& rss_file) {
  const auto t0 = Clock::now();
  shell(fmt::format("/usr/bin/time -f %M -o {} /bin/sh -c {}", quoted(rss_file),
                    quoted(fs::path_from_utf8(line))));
  const auto t1 = Clock::now();
  auto rss = fs::read_file(rss_file);
  if (!rss) fail("no peak memory figure");
  return {std::chrono::duration<double>(t1 - t0).count(), std::atof(rss->c_str()) / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
  const auto [dir, runs] = carrivo::bench::dir_and_runs(argc, argv, "restore_bench");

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
  shell(fmt::format("age-keygen -o {} 2>/dev/null", quoted(age_key)));
  shell(fmt::format("tar -cf - -C {} {} | zstd -3 -T1 -q -c | age -r \"$(age-keygen -y {})\" > {}",
                    quoted(dir.parent_path()), quoted(dir.filename()), quoted(age_key), quoted(age_file)));
  const carrivo::kdf::Keys age_keys = keys_of("B3NC-HBAS-E11N-E4K7");

  carrivo::testing::ServerOptions server_options;
  server_options.faults = false;
  carrivo::testing::ServerProcess server(server_options);
  auto client = carrivo::client::new_client(server.base_url());
  if (!client) fail(client.error().message());
  carrivo::bench::upload_or_fail(*client, keys, blob);
  carrivo::bench::upload_or_fail(*client, age_keys, age_file);
  const std::string age_url = server.base_url() + "/api/backups/" + age_keys.lookup_id;
  // The peer's repository, fresh for this run, holding one snapshot of the same folder.
  const std::string load_before = carrivo::bench::load_average();
  carrivo::bench::ResticPeer peer(work);
  peer.init("restore");
  shell(peer.backup("restore", dir) + " >/dev/null");

  // A user of its own for the program: its state, home and staging folder in the work folder.
  const std::string env =
      fmt::format("CARRIVO_HOME={} HOME={} TMPDIR={} CARRIVO_URL={}", quoted(work / "config"),
                  quoted(work / "home"), quoted(work / "tmp"), server.base_url());
  const fs::Path carrivo = fs::path_from_utf8(CARRIVO_BIN_DIR) / "carrivo";
  const fs::Path target = work / "target";
  const fs::Path rss = work / "rss";
  std::vector<double> ours_s, base_s, ours_m, base_m, restic_s, restic_m;
  for (int i = 0; i < runs; ++i) {
    (void)fs::remove_all(target);
    const Measured o = timed(fmt::format("env {} {} restore {} --target {} --yes >/dev/null 2>&1 && sync",
                                         env, quoted(carrivo), kCode, quoted(target)),
                             rss);
    if (fs::is_missing(target / "data")) fail("the restore wrote nothing");
    (void)fs::remove_all(target);
    if (!fs::create_dirs(target)) fail("cannot create the extraction folder");
    const Measured b =
        timed(fmt::format("curl -s -f {} | age -d -i {} | zstd -d -q -c | tar -xf - -C {} && sync", age_url,
                          quoted(age_key), quoted(target)),
              rss);
    (void)fs::remove_all(target);
    const Measured r = timed(peer.restore("restore", target) + " >/dev/null && sync", rss);
    if (fs::is_missing(target)) fail("restic restored nothing");
    (void)fs::remove_all(target);
    restic_s.push_back(r.seconds);
    restic_m.push_back(r.peak_mib);
    ours_s.push_back(o.seconds);
    ours_m.push_back(o.peak_mib);
    base_s.push_back(b.seconds);
    base_m.push_back(b.peak_mib);
  }
  std::printf("backup_bytes %llu age_bytes %llu runs %d\n", static_cast<unsigned long long>(blob_len),
              static_cast<unsigned long long>(fs::status(age_file)->size), runs);
  using carrivo::bench::peer_line;
  const char* base = "curl_age_zstd_tar";
  peer_line("restore_seconds", median(ours_s), base, median(base_s), median(restic_s), 3);
  peer_line("restore_peak_mib", median(ours_m), base, median(base_m), median(restic_m), 1);
  std::printf("restore_load_before %s load_after %s\n", load_before.c_str(), carrivo::bench::load_average().c_str());
  (void)fs::remove_all(work);
  return 0;
}

// The restore's download: a data set folder packed into a backup, stored on carrivo-server on
// 127.0.0.1, then downloaded, decrypted, checked and written into a staging folder (stage_backup),
// against `curl` of the same stored file followed by `zstd -d` of an equivalent zstd stream (the
// data set as one tar, zstd -3) piped into `tar -x`, in the same run. Prints
// `name ours=... baseline=... ratio=...` lines, medians of --runs runs.
//
//   download_bench DIR [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/client/server_client.hpp"
#include "core/client/upload.hpp"
#include "core/kdf/kdf.hpp"
#include "core/manifest/manifest.hpp"
#include "core/pack/archive_writer.hpp"
#include "core/pack/pack.hpp"
#include "core/pack/scan_options.hpp"
#include "core/restore/stage/stage_backup.hpp"
#include "core/stream/sink.hpp"
#include "core/stream/writer.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "bench_util.hpp"
#include "support/server_process.hpp"

namespace {

namespace fs = carrivo::platform::fs;
namespace process = carrivo::platform::process;
namespace stream = carrivo::stream;
using Clock = std::chrono::steady_clock;

using carrivo::bench::fail;
using carrivo::bench::line;
using carrivo::bench::median;
using carrivo::bench::quoted;
using carrivo::bench::run_or_fail;
using carrivo::bench::shell;
using carrivo::bench::write_backup;

carrivo::kdf::Keys bench_keys() {
  carrivo::kdf::Keys k;
  carrivo::platform::os_random(k.data_key.span());
  carrivo::platform::os_random(k.manifest_key.span());
  carrivo::platform::os_random(k.write_token.span());
  k.lookup_id = fmt::format("{:016x}{:016x}", carrivo::platform::thread_random_u64(),
                            carrivo::platform::thread_random_u64());
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [dir, runs] = carrivo::bench::dir_and_runs(argc, argv, "download_bench");

  const fs::Path work = carrivo::platform::temp_dir() /
                        fmt::format("carrivo-download-bench-{:016x}", carrivo::platform::thread_random_u64());
  if (!fs::create_dirs(work / "home")) fail("cannot create the work folder");
  carrivo::platform::set_env("CARRIVO_HOME", fs::path_to_utf8(work / "home"));
  const carrivo::kdf::Keys keys = bench_keys();
  const fs::Path blob = work / "backup.cvbk";
  const std::uint64_t archive_len = write_backup(dir, blob, keys);
  const std::uint64_t blob_len = fs::status(blob)->size;
  // The equivalent zstd stream of the baseline: the same files as one tar, compressed as ours is.
  const fs::Path zst = work / "data.tar.zst";
  shell(fmt::format("tar -cf - -C {} {} | zstd -3 -T1 -q -o {}", quoted(dir.parent_path()),
                    quoted(dir.filename()), quoted(zst)));

  carrivo::testing::ServerOptions server_options;
  server_options.faults = false;
  carrivo::testing::ServerProcess server(server_options);
  auto client = carrivo::client::new_client(server.base_url());
  if (!client) fail(client.error().message());
  carrivo::bench::upload_or_fail(*client, keys, blob);
  const std::string url = server.base_url() + "/api/backups/" + keys.lookup_id;

  const fs::Path base = work / "carrivo-staging";
  const fs::Path fetched = work / "fetched.cvbk";
  const fs::Path dest = work / "extracted";
  std::vector<double> ours, baseline;
  for (int i = 0; i < runs; ++i) {
    (void)fs::remove_all(base);
    const auto t0 = Clock::now();
    auto staged = carrivo::restore::stage::stage_backup(*client, keys, base, {});
    const auto t1 = Clock::now();
    if (!staged) fail("stage_backup: " + staged.error().message());
    if (staged->manifest.archive_len != archive_len) fail("the staged archive length differs");
    ours.push_back(std::chrono::duration<double>(t1 - t0).count());
    (void)fs::remove_all(base);

    (void)fs::remove_file(fetched);
    (void)fs::remove_all(dest);
    if (!fs::create_dirs(dest)) fail("cannot create the extraction folder");
    const auto b0 = Clock::now();
    run_or_fail({"curl", "-s", "-f", "-o", fs::path_to_utf8(fetched), url});
    shell(fmt::format("zstd -d -q -c {} | tar -xf - -C {}", quoted(zst), quoted(dest)));
    const auto b1 = Clock::now();
    baseline.push_back(std::chrono::duration<double>(b1 - b0).count());
    (void)fs::remove_all(dest);
    (void)fs::remove_file(fetched);
  }
  const double mib = static_cast<double>(archive_len) / 1048576.0;
  std::printf("archive_bytes %llu backup_bytes %llu zstd_bytes %llu runs %d\n",
              static_cast<unsigned long long>(archive_len), static_cast<unsigned long long>(blob_len),
              static_cast<unsigned long long>(fs::status(zst)->size), runs);
  line("download_seconds", median(ours), median(baseline), 3);
  line("download_mib_per_s", mib / median(ours), mib / median(baseline), 1);
  (void)fs::remove_all(work);
  return 0;
}

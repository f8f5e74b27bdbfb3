// The restore's download: a data set folder packed into a backup, stored on carrivo-server on
// 127.0.0.1, then downloaded, decrypted, checked and written into a staging folder (stage_backup),
// against `curl` of the same stored file followed by `zstd -d` of an equivalent zstd stream (the
// data set as one tar, zstd -3) piped into `tar -x`, in the same run. Prints
// `name ours=... baseline=... ratio=...` lines, medians of --runs runs, with the peak memory of each
// side: ours runs in a child process (this program with --stage-once), so that its peak is its own and
// not the packing's that came before; the baseline's is that of its largest process. The CPU time
// (user + system, all threads or processes of the side) comes next to the wall time: on a busy
// machine it is the figure that still compares.
//
//   download_bench DIR [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/client/server_client.hpp"
#include "core/backup/upload.hpp"
#include "core/kdf/kdf.hpp"
#include "core/manifest/manifest.hpp"
#include "core/pack/archive_writer.hpp"
#include "core/pack/pack.hpp"
#include "core/pack/scan_options.hpp"
#include "core/restore/stage/stage_backup.hpp"
#include "core/stream/sink.hpp"
#include "core/stream/writer.hpp"
#include "core/text/text.hpp"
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

template <std::size_t N>
void hex_into(const std::string& hex, carrivo::SecretArray<N>& out) {
  if (hex.size() != 2 * N) fail("bad key text");
  for (std::size_t i = 0; i < N; ++i)
    out.span()[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
}

// User + system seconds of this process, all its threads, from the kernel's accounting (clock ticks
// of 1/100 s).
double own_cpu_seconds() {
  std::ifstream in("/proc/self/stat");
  std::string text;
  std::getline(in, text);
  // The fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / 100.0;
}

// The child: the server's address and staging base in its arguments, the keys on its standard input
// (lookup id, data key, manifest key). Prints "SECONDS PEAK_MIB ARCHIVE_LEN CPU_SECONDS".
int stage_once(const std::string& url, const fs::Path& base) {
  std::string lookup, data_hex, manifest_hex;
  std::cin >> lookup >> data_hex >> manifest_hex;
  carrivo::kdf::Keys keys;
  keys.lookup_id = lookup;
  hex_into(data_hex, keys.data_key);
  hex_into(manifest_hex, keys.manifest_key);
  auto client = carrivo::client::new_client(url);
  if (!client) fail(client.error().message());
  const double cpu0 = own_cpu_seconds();
  const auto t0 = Clock::now();
  auto staged = carrivo::restore::stage::stage_backup(*client, keys, base, {});
  const auto t1 = Clock::now();
  if (!staged) fail("stage_backup: " + staged.error().message());
  const double cpu = own_cpu_seconds() - cpu0;
  std::printf("%.6f %.2f %llu %.2f\n", std::chrono::duration<double>(t1 - t0).count(),
              carrivo::bench::peak_rss_mib(), static_cast<unsigned long long>(staged->manifest.archive_len), cpu);
  return 0;
}

// What /usr/bin/time -f "%M %U %S" wrote: the peak in MiB and the CPU seconds.
std::pair<double, double> baseline_peak_and_cpu(const fs::Path& time_file) {
  std::ifstream in(time_file);
  double kib = 0, user = 0, sys = 0;
  in >> kib >> user >> sys;
  return {kib / 1024.0, user + sys};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--stage-once")
    return stage_once(argv[2], fs::path_from_utf8(argv[3]));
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
  const std::string key_text =
      fmt::format("{} {} {}\n", keys.lookup_id, carrivo::text::hex_encode(keys.data_key.span()),
                  carrivo::text::hex_encode(keys.manifest_key.span()));
  const std::string self = fs::path_to_utf8(*fs::canonical("/proc/self/exe"));
  const fs::Path time_file = work / "time.txt";
  const fs::Path curl_time_file = work / "curl-time.txt";
  std::vector<double> ours, baseline, ours_peak, baseline_peak, ours_cpu, baseline_cpu;
  for (int i = 0; i < runs; ++i) {
    (void)fs::remove_all(base);
    process::SpawnOptions child;
    child.argv = {self, "--stage-once", server.base_url(), fs::path_to_utf8(base)};
    child.stdin_mode = process::Stdio::Pipe;
    child.stdout_mode = process::Stdio::Pipe;
    auto ran = process::run(child, key_text, std::nullopt);
    if (!ran || !ran->status.success()) fail("the staging child failed");
    std::istringstream got(ran->out);
    double seconds = 0, peak = 0, cpu = 0;
    unsigned long long staged_len = 0;
    got >> seconds >> peak >> staged_len >> cpu;
    if (staged_len != archive_len) fail("the staged archive length differs");
    ours.push_back(seconds);
    ours_peak.push_back(peak);
    ours_cpu.push_back(cpu);
    (void)fs::remove_all(base);

    (void)fs::remove_file(fetched);
    (void)fs::remove_all(dest);
    if (!fs::create_dirs(dest)) fail("cannot create the extraction folder");
    const auto b0 = Clock::now();
    run_or_fail({"/usr/bin/time", "-f", "%M %U %S", "-o", fs::path_to_utf8(curl_time_file), "curl", "-s", "-f",
                 "-o", fs::path_to_utf8(fetched), url});
    // /usr/bin/time reports the largest of the pipeline's processes, which is what a peak of a
    // pipeline can fairly be compared with.
    shell(fmt::format("/usr/bin/time -f '%M %U %S' -o {} sh -c {}", quoted(time_file),
                      quoted(fs::path_from_utf8(
                          fmt::format("zstd -d -q -c {} | tar -xf - -C {}", quoted(zst), quoted(dest))))));
    const auto b1 = Clock::now();
    baseline.push_back(std::chrono::duration<double>(b1 - b0).count());
    const auto [pipeline_peak, pipeline_cpu] = baseline_peak_and_cpu(time_file);
    baseline_peak.push_back(pipeline_peak);
    baseline_cpu.push_back(pipeline_cpu + baseline_peak_and_cpu(curl_time_file).second);
    (void)fs::remove_all(dest);
    (void)fs::remove_file(fetched);
  }
  const double mib = static_cast<double>(archive_len) / 1048576.0;
  std::printf("archive_bytes %llu backup_bytes %llu zstd_bytes %llu runs %d\n",
              static_cast<unsigned long long>(archive_len), static_cast<unsigned long long>(blob_len),
              static_cast<unsigned long long>(fs::status(zst)->size), runs);
  line("download_seconds", median(ours), median(baseline), 3);
  line("download_mib_per_s", mib / median(ours), mib / median(baseline), 1);
  line("download_cpu_seconds", median(ours_cpu), median(baseline_cpu), 2);
  line("download_peak_rss_mib", median(ours_peak), median(baseline_peak), 1);
  (void)fs::remove_all(work);
  return 0;
}

// Upload of a backup file in 8 MiB parts to carrivo-server on 127.0.0.1, against the same parts
// sent by curl (upload_curl.sh) in the same run. Ours includes the per-part SHA-256, the resume
// record saved after every part and the reading of the file.
//   upload_bench [--file PATH] [--mib N] [--runs N]
// Without --file a file of N MiB (default 1024) of keystream bytes stands in for an encrypted
// backup file, whose bytes look the same to the uploader.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/backup/sha256.hpp"
#include "core/backup/upload.hpp"
#include "core/kdf/kdf.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "support/server_process.hpp"

namespace fs = carrivo::platform::fs;
namespace cl = carrivo::client;
using Clock = std::chrono::steady_clock;

namespace {

carrivo::kdf::Keys bench_keys(int run, bool curl) {
  carrivo::kdf::Keys k;
  k.lookup_id = fmt::format("{:02x}{:02x}", run, curl ? 1 : 0) + std::string(28, 'b');
  carrivo::platform::os_random(k.write_token.span());
  return k;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool write_random_file(const fs::Path& p, std::uint64_t size) {
  auto f = fs::File::open(p, fs::OpenMode::CreateTruncate);
  if (!f) return false;
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::uint64_t done = 0; done < size; done += buf.size()) {
    carrivo::platform::os_random(buf);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
    if (!f->write_all(std::span<const std::uint8_t>(buf.data(), n))) return false;
  }
  return static_cast<bool>(f->close());
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  std::uint64_t mib = 1024;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--file")
      file = argv[i + 1];
    else if (a == "--mib")
      mib = std::stoull(argv[i + 1]);
    else if (a == "--runs")
      runs = std::stoi(argv[i + 1]);
  }
  const fs::Path work =
      carrivo::platform::temp_dir() /
      fmt::format("carrivo-upload-bench-{:08x}", carrivo::platform::thread_random_u64() & 0xffffffff);
  (void)fs::create_dirs(work / "parts");
  carrivo::platform::set_env("CARRIVO_HOME", fs::path_to_utf8(work / "home"));
  fs::Path blob = file.empty() ? work / "blob.cvb" : fs::path_from_utf8(file);
  if (file.empty() && !write_random_file(blob, mib << 20)) {
    fmt::print(stderr, "cannot write the test file\n");
    return 1;
  }
  const std::uint64_t size = fs::status(blob)->size;
  const double size_mib = static_cast<double>(size) / (1 << 20);

  // The parts as files for curl, cut outside the timing.
  {
    auto in = fs::File::open(blob, fs::OpenMode::Read).value();
    std::vector<std::uint8_t> buf(cl::PART_SIZE);
    for (std::uint64_t n = 1; n <= carrivo::backup::part_count(size); ++n) {
      const auto len =
          static_cast<std::size_t>(std::min<std::uint64_t>(cl::PART_SIZE, size - (n - 1) * cl::PART_SIZE));
      (void)in.read_exact_at((n - 1) * cl::PART_SIZE, std::span(buf.data(), len));
      auto out =
          fs::File::open(work / "parts" / fmt::format("part-{:05}", n), fs::OpenMode::CreateTruncate).value();
      (void)out.write_all(std::span<const std::uint8_t>(buf.data(), len));
    }
  }

  // The 2 GiB just written go to disk before anything is timed: left dirty, their writeback ran
  // under the first run and its part flushes on the server waited behind it.
  if (std::system("sync") != 0) fmt::print(stderr, "sync failed\n");

  // What the hashing alone costs, for the record.
  {
    std::vector<std::uint8_t> buf(cl::PART_SIZE, 0x5a);
    const auto t0 = Clock::now();
    for (int i = 0; i < 64; ++i) (void)carrivo::backup::sha256_hex(buf);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    fmt::print("part_sha256 MiB/s={:.0f}\n", 512 / s);
  }

  carrivo::testing::ServerOptions so;
  so.faults = false;
  if (carrivo::platform::get_env("CARRIVO_BENCH_SERVER_LOG")) so.extra_args = {"--log"};
  carrivo::testing::ServerProcess server(so);
  auto client = cl::new_client(server.base_url()).value();
  const std::string script = fs::path_to_utf8(fs::Path(CARRIVO_SOURCE_DIR) / "bench" / "upload_curl.sh");

  std::vector<double> ours, theirs;
  for (int run = 0; run < runs; ++run) {
    auto run_ours = [&]() -> bool {
      const auto keys = bench_keys(run, false);
      const auto t0 = Clock::now();
      auto r = carrivo::backup::upload_blob(client, keys, false, blob, size, {});
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!r) {
        fmt::print(stderr, "upload failed: {}\n", r.error().message());
        return false;
      }
      ours.push_back(size_mib / s);
      (void)cl::delete_backup(client, keys);
      return true;
    };
    auto run_curl = [&]() -> bool {
      const auto keys = bench_keys(run, true);
      carrivo::platform::process::SpawnOptions o;
      o.argv = {"bash",
                script,
                server.base_url(),
                fs::path_to_utf8(work / "parts"),
                std::to_string(size),
                keys.lookup_id,
                carrivo::kdf::write_token_b64(keys),
                carrivo::kdf::key_fingerprint(keys)};
      o.search_path = true;
      const auto t0 = Clock::now();
      auto r = carrivo::platform::process::run(o);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!r || !r->status.success()) {
        fmt::print(stderr, "curl baseline failed\n");
        return false;
      }
      theirs.push_back(size_mib / s);
      (void)cl::delete_backup(client, keys);
      return true;
    };
    // Each side goes first in every other run, so that neither always meets the other's writeback.
    const bool ok = run % 2 == 0 ? run_ours() && run_curl() : run_curl() && run_ours();
    if (!ok) return 1;
    fmt::print("run {}: ours={:.0f} MiB/s curl={:.0f} MiB/s\n", run + 1, ours.back(), theirs.back());
  }
  const double a = median(ours), b = median(theirs);
  fmt::print("upload_{:.0f}MiB ours={:.0f}MiB/s baseline={:.0f}MiB/s ratio={:.2f}\n", size_mib, a, b, a / b);
  (void)fs::remove_all(work);
  return 0;
}

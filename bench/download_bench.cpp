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
#include "support/server_process.hpp"

namespace {

namespace fs = carrivo::platform::fs;
namespace process = carrivo::platform::process;
namespace stream = carrivo::stream;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "download_bench: %s\n", text.c_str());
  std::exit(1);
}

carrivo::kdf::Keys bench_keys() {
  carrivo::kdf::Keys k;
  carrivo::platform::os_random(k.data_key.span());
  carrivo::platform::os_random(k.manifest_key.span());
  carrivo::platform::os_random(k.write_token.span());
  k.lookup_id = fmt::format("{:016x}{:016x}", carrivo::platform::thread_random_u64(),
                            carrivo::platform::thread_random_u64());
  return k;
}

// The folder packed by the program's own pack and archive writer into a backup file.
std::uint64_t write_backup(const fs::Path& dir, const fs::Path& out_path, const carrivo::kdf::Keys& keys) {
  const auto options = carrivo::pack::default_scan_options();
  auto item = carrivo::pack::pack_folder(dir, "data", options);
  if (!item) fail("pack: " + item.error().message());
  std::vector<carrivo::pack::PackedItem> items;
  items.push_back(std::move(*item));
  auto out = fs::File::open(out_path, fs::OpenMode::CreateTruncate);
  if (!out) fail(out.error().message);
  stream::FileSink sink(std::move(*out));
  const stream::StreamKeys sk = stream::stream_keys(keys);
  auto writer = stream::create_stream_writer(sink, sk);
  if (!writer) fail(writer.error().message());
  auto m = carrivo::pack::write_archive(std::move(items), options, *writer);
  if (!m) fail("archive: " + m.error().message());
  auto done = stream::finish_stream(
      std::move(*writer),
      [&](std::uint32_t chunks, std::uint64_t len) -> std::expected<std::string, std::string> {
        auto text = carrivo::manifest::serialize_manifest(*m, chunks, len);
        if (!text) return std::unexpected(text.error().message());
        return std::string(text->begin(), text->end());
      });
  if (!done) fail(stream::finish_error_message(done.error()));
  if (!sink.flush()) fail("cannot write the backup file");
  return m->archive_len;
}

void run_or_fail(std::vector<std::string> argv) {
  process::SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.search_path = true;
  opts.stdin_mode = process::Stdio::Null;
  opts.stdout_mode = process::Stdio::Null;
  auto r = process::run(opts, {}, std::nullopt);
  if (!r) fail(r.error().message);
  if (!r->status.success()) fail(opts.argv[0] + " failed");
}

// One shell line; the baseline is a pipeline of stock tools.
void shell(const std::string& line) { run_or_fail({"/bin/sh", "-c", line}); }

std::string quoted(const fs::Path& p) {
  std::string out = "'";
  for (char c : fs::path_to_utf8(p)) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void line(const char* name, double ours, double baseline, int precision) {
  std::printf("%s ours=%.*f baseline=%.*f ratio=%.3f\n", name, precision, ours, precision, baseline,
              baseline > 0 ? ours / baseline : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int runs = 3;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--runs" && i + 1 < args.size())
      runs = std::max(1, std::atoi(args[++i].c_str()));
    else
      positional.push_back(args[i]);
  }
  if (positional.size() != 1) fail("usage: download_bench DIR [--runs N]");
  const fs::Path dir = std::filesystem::absolute(positional[0]);
  if (fs::status(dir).value_or(fs::FileInfo{}).type != fs::EntryType::Folder) fail("DIR is not a folder");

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
  if (auto up = carrivo::client::upload_blob(*client, keys, false, blob, blob_len, {}); !up)
    fail(up.error().message());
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

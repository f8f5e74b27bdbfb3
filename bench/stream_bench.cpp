// Measures the encrypted backup stream on a data set folder: the folder packed and fed file after
// file through the archive writer into StreamWriter and a backup file, then read back through the
// stream reader, against `zstd -3 -T1` (and --single-thread, -T0) and `zstd -d` on the same archive
// bytes in the same run.
// Prints one line per figure: `name ours=... baseline=... ratio=...` (medians of --runs runs).
//
//   stream_bench DIR [--runs N] [--keep FILE --code CODE]
//
// Each measured step runs as a child process under /usr/bin/time, so that every figure, ours and the
// baseline's, comes with the peak memory of its own process.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/code/code.hpp"
#include "core/kdf/kdf.hpp"
#include "core/manifest/manifest.hpp"
#include "core/pack/archive_writer.hpp"
#include "core/pack/pack.hpp"
#include "core/pack/scan_options.hpp"
#include "core/secret/secret.hpp"
#include "core/stream/reader.hpp"
#include "core/stream/writer.hpp"
#include "core/text/text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

namespace {

namespace fs = carrivo::platform::fs;
namespace process = carrivo::platform::process;
namespace stream = carrivo::stream;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "stream_bench: %s\n", text.c_str());
  std::exit(1);
}

// The keys: derived from --code when given, else fixed raw keys.
stream::StreamKeys bench_keys(const std::optional<std::string>& code_text) {
  if (!code_text) {
    stream::StreamKeys k;
    for (std::size_t i = 0; i < 32; ++i) {
      k.data_key.data()[i] = static_cast<std::uint8_t>(0x40 + i);
      k.manifest_key.data()[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    return k;
  }
  auto code = carrivo::code::parse_code(*code_text);
  if (!code) fail("the code is not valid");
  auto keys = carrivo::kdf::derive_keys(*code);
  if (!keys) fail(keys.error().message());
  return stream::stream_keys(*keys);
}

// A backup file on disk as a byte source.
class FileSource final : public stream::BlobSource {
 public:
  explicit FileSource(fs::File file) : file_(std::move(file)) {}
  carrivo::platform::IoResult<std::uint64_t> total_len() override { return file_.size(); }
  carrivo::platform::IoResult<std::uint64_t> read_range(std::uint64_t offset,
                                                        std::span<std::uint8_t> out) override {
    if (auto st = file_.read_exact_at(offset, out); !st) return std::unexpected(st.error());
    return out.size();
  }

 private:
  fs::File file_;
};

// Counts what it is given and keeps none of it (the baseline writes to /dev/null as well).
class CountingSink final : public stream::ByteSink {
 public:
  carrivo::platform::IoStatus write_all(std::span<const std::uint8_t> bytes) override {
    count += bytes.size();
    return {};
  }
  std::uint64_t count = 0;
};

// The children get the keys on standard input (never on their command line), as 128 hex digits:
// the data key, then the manifest key.
std::string keys_hex(const stream::StreamKeys& k) {
  return carrivo::text::hex_encode(k.data_key.span()) + carrivo::text::hex_encode(k.manifest_key.span());
}

stream::StreamKeys keys_from_stdin() {
  std::string hex;
  std::getline(std::cin, hex);
  if (hex.size() != 128) fail("expected 128 hex digits of keys on standard input");
  stream::StreamKeys k;
  for (std::size_t i = 0; i < 64; ++i) {
    const auto byte = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    (i < 32 ? k.data_key.data()[i] : k.manifest_key.data()[i - 32]) = byte;
  }
  carrivo::wipe_string(hex);
  return k;
}

// Child step: pack DIR and write the backup file OUT. Prints "seconds archive_len".
int phase_write(const fs::Path& dir, const fs::Path& out) {
  const stream::StreamKeys keys = keys_from_stdin();
  const auto start = Clock::now();
  carrivo::pack::ScanOptions options;  // nothing skipped: every byte of the data set counts
  auto item = carrivo::pack::pack_folder(dir, dir.filename().string(), options);
  if (!item) fail(item.error().message());
  auto file = fs::File::open(out, fs::OpenMode::CreateTruncate);
  if (!file) fail(file.error().message);
  stream::FileSink sink(std::move(*file));
  auto writer = stream::create_stream_writer(sink, keys);
  if (!writer) fail(writer.error().message());
  std::vector<carrivo::pack::PackedItem> items;
  items.push_back(std::move(*item));
  auto manifest = carrivo::pack::write_archive(std::move(items), options, *writer);
  if (!manifest) fail(manifest.error().message());
  const std::uint64_t archive_len = writer->archive_len();
  auto done = stream::finish_stream(std::move(*writer), [&](std::uint32_t chunks, std::uint64_t len) {
    auto json = carrivo::manifest::serialize_manifest(*manifest, chunks, len);
    if (!json) return stream::ManifestResult(std::unexpected(json.error()));
    return stream::ManifestResult(std::string(json->begin(), json->end()));
  });
  if (!done) fail(stream::finish_error_message(done.error()));
  auto closed = sink.into_file();
  if (!closed || !closed->close()) fail("cannot close the backup file");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.6f %llu\n", seconds, static_cast<unsigned long long>(archive_len));
  return 0;
}

// Child step: read the backup file back. With EXTRACT, the archive is written there (the
// baseline's input); otherwise it is counted and dropped. Prints "seconds archive_len".
int phase_read(const fs::Path& backup, const std::optional<fs::Path>& extract) {
  const stream::StreamKeys keys = keys_from_stdin();
  const auto start = Clock::now();
  auto file = fs::File::open(backup, fs::OpenMode::Read);
  if (!file) fail(file.error().message);
  FileSource source(std::move(*file));
  auto opened = stream::open_backup_stream(source, keys);
  if (!opened) fail(opened.error().message());
  auto manifest = carrivo::manifest::parse_manifest_json(opened->manifest_json);
  if (!manifest) fail("the manifest does not parse");
  std::uint64_t len = 0;
  if (extract) {
    auto out = fs::File::open(*extract, fs::OpenMode::CreateTruncate);
    if (!out) fail(out.error().message);
    stream::FileSink sink(std::move(*out));
    if (auto st = stream::read_data_stream(source, keys, *opened, manifest->archive_len, sink); !st)
      fail(st.error().message());
    if (!sink.flush()) fail("cannot write the archive");
    len = manifest->archive_len;
  } else {
    CountingSink sink;
    if (auto st = stream::read_data_stream(source, keys, *opened, manifest->archive_len, sink); !st)
      fail(st.error().message());
    len = sink.count;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.6f %llu\n", seconds, static_cast<unsigned long long>(len));
  return 0;
}

struct Measured {
  double seconds = 0;
  double peak_mib = 0;
  std::string out;
};

// Runs argv under /usr/bin/time; wall time from our clock unless the child reports its own.
Measured measure(std::vector<std::string> argv, const fs::Path& work, bool child_reports_time,
                 const std::string& input = {}) {
  const fs::Path rss = work / "rss.txt";
  std::vector<std::string> full = {"/usr/bin/time", "-f", "%M", "-o", rss.string()};
  full.insert(full.end(), argv.begin(), argv.end());
  process::SpawnOptions opts;
  opts.argv = full;
  opts.stdin_mode = input.empty() ? process::Stdio::Null : process::Stdio::Pipe;
  opts.stdout_mode = child_reports_time ? process::Stdio::Pipe : process::Stdio::Null;
  opts.stderr_mode = process::Stdio::Inherit;
  const auto start = Clock::now();
  auto result = process::run(opts, input);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result) fail(result.error().message);
  if (!result->status.success()) fail(fmt::format("{} failed", argv[0]));
  Measured m;
  m.seconds = wall;
  m.out = result->out;
  if (child_reports_time) m.seconds = std::stod(result->out);
  std::ifstream in(rss);
  double kib = 0;
  in >> kib;
  m.peak_mib = kib / 1024.0;
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void line(const char* name, double ours, double baseline, int precision = 1) {
  std::printf("%s ours=%.*f baseline=%.*f ratio=%.3f\n", name, precision, ours, precision, baseline,
              baseline > 0 ? ours / baseline : 0.0);
}

int run_bench(const fs::Path& self, const fs::Path& dir, int runs, const std::optional<fs::Path>& keep,
              const std::optional<std::string>& code) {
  if (fs::status(dir).value_or(fs::FileInfo{}).type != fs::EntryType::Folder) fail("DIR is not a folder");
  const fs::Path work = std::filesystem::temp_directory_path() /
                        fmt::format("carrivo-stream-bench-{:016x}", carrivo::platform::thread_random_u64());
  if (!fs::create_dirs(work)) fail("cannot create the work folder");
  const fs::Path backup = keep ? *keep : work / "backup.cvbk";
  const fs::Path archive = work / "archive.bin";
  const fs::Path baseline_out = work / "archive.bin.zst";
  // Derived once here (Argon2id takes 64 MiB, which is no part of the stream's figures).
  std::string keys = keys_hex(bench_keys(code)) + "\n";
  auto ours = [&](std::vector<std::string> argv) { return measure(std::move(argv), work, true, keys); };
  // The archive bytes themselves, for the baseline: written once by our reader, which checks the
  // round trip on the way.
  ours({self.string(), "--phase-write", dir.string(), backup.string()});
  ours({self.string(), "--phase-read", backup.string(), "--extract", archive.string()});
  const std::uint64_t archive_len = fs::status(archive)->size;

  std::vector<double> w_ours, w_base, w_single, w_all, r_ours, r_base, w_mem_o, w_mem_b, r_mem_o, r_mem_b;
  for (int i = 0; i < runs; ++i) {
    const Measured wo = ours({self.string(), "--phase-write", dir.string(), backup.string()});
    const Measured wb = measure(
        {"zstd", "-3", "-T1", "-q", "-f", archive.string(), "-o", baseline_out.string()}, work, false);
    // zstd -T1 compresses on a worker thread beside its reading and writing; the one-thread figure
    // shows the compressor alone.
    const Measured ws =
        measure({"zstd", "-3", "--single-thread", "-q", "-f", archive.string(), "-o", baseline_out.string()},
                work, false);
    // Every core: what the writer's compression workers are measured against.
    const Measured wa = measure(
        {"zstd", "-3", "-T0", "-q", "-f", archive.string(), "-o", baseline_out.string()}, work, false);
    const Measured ro = ours({self.string(), "--phase-read", backup.string()});
    const Measured rb = measure({"zstd", "-d", "-q", "-c", baseline_out.string()}, work, false);
    const double mib = static_cast<double>(archive_len) / 1048576.0;
    w_ours.push_back(mib / wo.seconds);
    w_base.push_back(mib / wb.seconds);
    w_single.push_back(mib / ws.seconds);
    w_all.push_back(mib / wa.seconds);
    r_ours.push_back(mib / ro.seconds);
    r_base.push_back(mib / rb.seconds);
    w_mem_o.push_back(wo.peak_mib);
    w_mem_b.push_back(wb.peak_mib);
    r_mem_o.push_back(ro.peak_mib);
    r_mem_b.push_back(rb.peak_mib);
  }
  const double backup_len = static_cast<double>(fs::status(backup)->size);
  const double zst_len = static_cast<double>(fs::status(baseline_out)->size);
  std::printf("archive_bytes %llu backup_bytes %.0f zstd_bytes %.0f runs %d\n",
              static_cast<unsigned long long>(archive_len), backup_len, zst_len, runs);
  line("writer_mib_per_s", median(w_ours), median(w_base));
  line("writer_vs_single_thread_mib_per_s", median(w_ours), median(w_single));
  line("writer_vs_all_cores_mib_per_s", median(w_ours), median(w_all));
  line("reader_mib_per_s", median(r_ours), median(r_base));
  line("writer_peak_mib", median(w_mem_o), median(w_mem_b));
  line("reader_peak_mib", median(r_mem_o), median(r_mem_b));
  line("compression_ratio", static_cast<double>(archive_len) / backup_len,
       static_cast<double>(archive_len) / zst_len, 3);
  if (!keep)
    (void)fs::remove_all(work);
  else {
    (void)fs::remove_file(archive);
    (void)fs::remove_file(baseline_out);
    (void)fs::remove_all(work);
    std::printf("kept %s\n", keep->string().c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> code;
  std::optional<fs::Path> keep, extract;
  int runs = 3;
  std::vector<std::string> positional;
  std::string phase;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) fail(a + " needs a value");
      return args[++i];
    };
    if (a == "--code")
      code = value();
    else if (a == "--keep")
      keep = fs::Path(value());
    else if (a == "--runs")
      runs = std::max(1, std::atoi(value().c_str()));
    else if (a == "--extract")
      extract = fs::Path(value());
    else if (a == "--phase-write" || a == "--phase-read")
      phase = a;
    else
      positional.push_back(a);
  }
  if (phase == "--phase-write" && positional.size() == 2) return phase_write(positional[0], positional[1]);
  if (phase == "--phase-read" && positional.size() == 1) return phase_read(positional[0], extract);
  if (!phase.empty() || positional.size() != 1 || (keep.has_value() != code.has_value() && keep))
    fail("usage: stream_bench DIR [--runs N] [--keep FILE --code CODE]");
  const fs::Path self = std::filesystem::canonical("/proc/self/exe");
  return run_bench(self, std::filesystem::absolute(positional[0]), runs, keep, code);
}

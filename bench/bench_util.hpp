// What the benchmarks against carrivo-server share: a folder packed into a backup file by the
// program's own pack and archive writer, stock tools run as the baseline, and the printed figures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/client/server_client.hpp"
#include "core/backup/upload.hpp"
#include "core/kdf/kdf.hpp"
#include "core/manifest/manifest.hpp"
#include "core/pack/archive_writer.hpp"
#include "core/pack/pack.hpp"
#include "core/pack/scan_options.hpp"
#include "core/stream/sink.hpp"
#include "core/stream/writer.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace carrivo::bench {

namespace fs = platform::fs;

[[noreturn]] inline void fail(const std::string& text) {
  std::fprintf(stderr, "bench: %s\n", text.c_str());
  std::exit(1);
}

struct DirAndRuns {
  fs::Path dir;
  int runs = 3;
};
// "NAME DIR [--runs N]" (or "--dataset DIR"): the data set folder (made absolute) and the number of runs.
inline DirAndRuns dir_and_runs(int argc, char** argv, const char* name) {
  std::vector<std::string> args(argv + 1, argv + argc);
  DirAndRuns out;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--runs" && i + 1 < args.size())
      out.runs = std::max(1, std::atoi(args[++i].c_str()));
    else if (args[i] == "--dataset" && i + 1 < args.size())
      positional.push_back(args[++i]);
    else
      positional.push_back(args[i]);
  }
  if (positional.size() != 1) fail(fmt::format("usage: {} DIR [--runs N]", name));
  out.dir = std::filesystem::absolute(positional[0]);
  if (fs::status(out.dir).value_or(fs::FileInfo{}).type != fs::EntryType::Folder) fail("DIR is not a folder");
  return out;
}

// The folder packed as the item "data" into a backup file; gives the archive's length.
inline std::uint64_t write_backup(const fs::Path& dir, const fs::Path& out_path, const kdf::Keys& keys) {
  const auto options = pack::default_scan_options();
  auto item = pack::pack_folder(dir, "data", options);
  if (!item) fail("pack: " + item.error().message());
  std::vector<pack::PackedItem> items;
  items.push_back(std::move(*item));
  auto out = fs::File::open(out_path, fs::OpenMode::CreateTruncate);
  if (!out) fail(out.error().message);
  stream::FileSink sink(std::move(*out));
  const stream::StreamKeys sk = stream::stream_keys(keys);
  auto writer = stream::create_stream_writer(sink, sk);
  if (!writer) fail(writer.error().message());
  auto m = pack::write_archive(std::move(items), options, *writer);
  if (!m) fail("archive: " + m.error().message());
  auto done = stream::finish_stream(
      std::move(*writer),
      [&](std::uint32_t chunks, std::uint64_t len) -> stream::ManifestResult {
        auto text = manifest::serialize_manifest(*m, chunks, len);
        if (!text) return std::unexpected(text.error());
        return std::string(text->begin(), text->end());
      });
  if (!done) fail(stream::finish_error_message(done.error()));
  if (!sink.flush()) fail("cannot write the backup file");
  return m->archive_len;
}

// Stores the file as the backup of the keys, as the backup command uploads one.
inline void upload_or_fail(const client::ServerClient& c, const kdf::Keys& keys, const fs::Path& file) {
  auto info = fs::status(file);
  if (!info) fail(info.error().message);
  if (auto up = backup::upload_blob(c, keys, false, file, info->size, {}); !up) fail(up.error().message());
}

inline void run_or_fail(std::vector<std::string> argv) {
  platform::process::SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.search_path = true;
  opts.stdin_mode = platform::process::Stdio::Null;
  opts.stdout_mode = platform::process::Stdio::Null;
  auto r = platform::process::run(opts, {}, std::nullopt);
  if (!r) fail(r.error().message);
  if (!r->status.success()) fail(opts.argv[0] + " failed");
}

// One shell line; the baselines are pipelines of stock tools.
inline void shell(const std::string& line) { run_or_fail({"/bin/sh", "-c", line}); }

inline std::string quoted(const fs::Path& p) {
  std::string out = "'";
  for (char c : fs::path_to_utf8(p)) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// The peak resident memory of this process (VmHWM) in MiB, from the kernel's own accounting.
inline double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string l;
  while (std::getline(in, l))
    if (l.rfind("VmHWM:", 0) == 0) return std::stod(l.substr(6)) / 1024.0;
  return 0;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline void line(const char* name, double ours, double baseline, int precision) {
  std::printf("%s ours=%.*f baseline=%.*f ratio=%.3f\n", name, precision, ours, precision, baseline,
              baseline > 0 ? ours / baseline : 0.0);
}

}  // namespace carrivo::bench

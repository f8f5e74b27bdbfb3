// The whole local backup pipeline against the stock tools doing the same job in the same run:
//   ours:     pack_folder + write_archive + finish_stream into a backup file on disk
//   baseline: tar -cf - DIR | zstd -3 -T1 -q -c | age -r KEY > out
// Prints wall time, CPU time, peak memory and output bytes, each as the median of the runs, with
// the ratio ours / baseline.
//
//   bench_backup_pipeline DIR [--runs N] [--work FOLDER] [--keep FILE --code CODE]
//
// Each of our runs is a child process (this program with --ours-once), so that its peak memory is
// its own; key derivation happens before the measured part, which starts with a reset of the
// peak-memory mark. The baseline is measured by /usr/bin/time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/code/code.hpp"
#include "core/kdf/kdf.hpp"
#include "core/manifest/manifest.hpp"
#include "core/pack/archive_writer.hpp"
#include "core/pack/pack.hpp"
#include "core/pack/scan_options.hpp"
#include "core/stream/sink.hpp"
#include "core/stream/writer.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "bench_util.hpp"

namespace fs = carrivo::platform::fs;
using namespace carrivo;

namespace {

// Wraps a string as one single-quoted shell word. An embedded quote closes the string, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'. Paths and whole pipelines pass
// through this before std::system.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// A file that cannot be read gives an empty string, so the caller cannot tell it from an empty
// file.
std::string read_text(const fs::Path& p) {
  auto r = fs::read_file(p);
  return r ? *r : std::string();
}

// On Linux, writing 5 here sets VmHWM back to the current resident size. Without it the peak read
// at the end would still include the memory of key derivation. A failed write goes unreported.
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Returns the exit status instead of exiting, so callers write `return fail(...)` and their open
// files and buffers are still destroyed normally.
int fail(const std::string& what) {
  std::cerr << "bench_backup_pipeline: " << what << "\n";
  return 1;
}

// One backup of DIR into OUT under CODE, measured from packing to the finished file.
// The code comes in the environment, never on a command line that other users can read.
constexpr const char* kCodeVariable = "CARRIVO_BENCH_CODE";

// The child's side of a run: it prints a single line of six numbers on stdout, which main
// redirects into a file and parses. Errors go to stderr and give a non-zero exit status, which
// stops the parent.
int ours_once(const std::string& dir, const std::string& out_path) {
  const auto code_text = platform::get_env(kCodeVariable);
  if (!code_text) return fail("no code given");
  auto code = code::parse_code(*code_text);
  if (!code) return fail(code.error().message());
  auto keys = kdf::derive_keys(*code);
  if (!keys) return fail(keys.error().message());
  const stream::StreamKeys skeys = stream::stream_keys(*keys);

  reset_peak();
  const auto t0 = std::chrono::steady_clock::now();
  // std::clock adds up the CPU time of all threads of the process, so this figure can exceed the
  // wall time when work runs in parallel.
  const std::clock_t c0 = std::clock();

  auto file =
      fs::File::open(fs::path_from_utf8(out_path), fs::OpenMode::CreateTruncate, fs::Access::OwnerOnly);
  if (!file) return fail(file.error().message);
  stream::FileSink sink(std::move(*file));
  auto writer = stream::create_stream_writer(sink, skeys);
  if (!writer) return fail("cannot create the stream writer");
  const auto options = pack::default_scan_options();
  auto item = pack::pack_folder(fs::path_from_utf8(dir), "ds", options);
  if (!item) return fail(item.error().message());
  std::vector<pack::PackedItem> items;
  items.push_back(std::move(*item));
  auto m = pack::write_archive(std::move(items), options, *writer);
  if (!m) return fail(m.error().message());
  // The chunk count and archive length are passed to the callback by finish_stream, so the
  // manifest is serialized there and not earlier. The callback reads m by reference, so m must
  // outlive this call.
  auto finished = stream::finish_stream(
      std::move(*writer),
      [&](std::uint32_t chunks, std::uint64_t len) -> stream::ManifestResult {
        auto json = manifest::serialize_manifest(*m, chunks, len);
        if (!json) return std::unexpected(json.error());
        return std::string(json->begin(), json->end());
      });
  if (!finished) return fail(stream::finish_error_message(finished.error()));
  // The flush to disk comes before the clocks are read, so its cost is part of our wall time.
  if (auto f = sink.into_file(); !f || !f->sync()) return fail("cannot flush the backup file");

  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  auto size = fs::status(fs::path_from_utf8(out_path));
  std::size_t files = 0;
  // Only one folder was packed, so items[0] is the whole backup; each comparison adds 1 for a file
  // and 0 for any other entry.
  for (const auto& e : m->items[0].entries) files += e.t == manifest::EntryKind::File;
  // The order of these fields is a contract with the extraction in main: wall, CPU, peak, bytes,
  // files, warnings. Change both together.
  fmt::print("{} {} {} {} {} {}\n", wall, cpu, carrivo::bench::peak_rss_mib(), size ? size->size : 0, files,
             m->items[0].warnings.size());
  return 0;
}

// Takes its own copy to sort. An even count gives the upper of the two middle values, not their
// mean: 1, 2, 3, 4 gives 3. No values give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The format comes in as a run-time string, so each figure has its own precision. 2 s against 4 s
// prints ratio=0.500; a zero baseline prints 0 instead of dividing.
void print(const char* name, const std::vector<double>& ours, const std::vector<double>& base,
           const char* fmtspec) {
  const double o = median(ours), b = median(base);
  fmt::print("{} ours={} baseline={} ratio={:.3f}\n", name, fmt::format(fmt::runtime(fmtspec), o),
             fmt::format(fmt::runtime(fmtspec), b), b > 0 ? o / b : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Checked before the options are parsed, since the child's arguments would otherwise be taken
  // for a folder and a usage error.
  if (args.size() == 3 && args[0] == "--ours-once") return ours_once(args[1], args[2]);

  std::string dir, keep, code_text, work;
  int runs = 3;
  // An option counts only when a value follows it, which the ++i then consumes. A count that is
  // not a number or is below 1 becomes 1, so the medians have at least one run.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--runs" && i + 1 < args.size())
      runs = std::max(1, std::atoi(args[++i].c_str()));
    else if (args[i] == "--keep" && i + 1 < args.size())
      keep = args[++i];
    else if (args[i] == "--code" && i + 1 < args.size())
      code_text = args[++i];
    else if (args[i] == "--work" && i + 1 < args.size())
      work = args[++i];
    else if (dir.empty())
      dir = args[i];
    else
      return fail("usage: bench_backup_pipeline DIR [--runs N] [--work FOLDER] [--keep FILE --code CODE]");
  }
  if (dir.empty())
    return fail("usage: bench_backup_pipeline DIR [--runs N] [--work FOLDER] [--keep FILE --code CODE]");
  // A generated code is never printed, so a file kept under one could not be opened afterwards.
  if (!keep.empty() && code_text.empty()) return fail("--keep needs --code");
  // tar gets the parent folder and the last name separately, so the path must be absolute and
  // resolved: "." has no usable parent or name of its own.
  auto canon = fs::canonical(fs::path_from_utf8(dir));
  if (!canon) return fail(canon.error().message);
  const fs::Path data = *canon;
  if (code_text.empty())
    code_text = code::format_code(code::generate_code());
  else if (!code::parse_code(code_text))
    return fail("the code is not valid");

  const fs::Path work_dir =
      work.empty() ? platform::temp_dir() / fmt::format("cv-bench-{:016x}", platform::thread_random_u64())
                   : fs::path_from_utf8(work);
  if (!fs::create_dirs(work_dir)) return fail("cannot create the work folder");
  const std::string w = fs::path_to_utf8(work_dir);
  // The child must be this same binary wherever it was started from; argv[0] is only the fallback.
  auto exe = fs::canonical("/proc/self/exe");
  const std::string self = exe ? fs::path_to_utf8(*exe) : std::string(argv[0]);
  if (std::system(fmt::format("age-keygen -o {} 2>/dev/null", shell_quote(w + "/age.key")).c_str()) != 0)
    return fail("age-keygen failed (is age installed?)");
  if (std::system(
          fmt::format("age-keygen -y {} > {}", shell_quote(w + "/age.key"), shell_quote(w + "/age.pub"))
              .c_str()) != 0)
    return fail("age-keygen -y failed");
  // The key goes inside quotes on the command line, where a trailing newline would become part of
  // the recipient.
  std::string pub = read_text(w + "/age.pub");
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();

  // With --keep the runs write the kept file itself; the last run's file stays.
  const std::string ours_out = keep.empty() ? w + "/ours.cvbk" : keep;
  // Set in this process so that the children started by std::system inherit it.
  platform::set_env(kCodeVariable, code_text);
  const std::string base_out = w + "/baseline.age";
  const std::string parent = fs::path_to_utf8(data.parent_path());
  const std::string name = fs::path_to_utf8(data.filename());
  // First letter: o for ours, b for the baseline. Second letter: wall seconds, CPU seconds, peak
  // MiB, bytes of output.
  std::vector<double> ow, oc, op, ob, bw, bc, bp, bb;
  std::string ours_note;
  for (int r = 0; r < runs; ++r) {
    // Ours.
    const std::string line_file = w + "/ours.txt";
    const std::string cmd =
        fmt::format("{} --ours-once {} {} > {}", shell_quote(self), shell_quote(fs::path_to_utf8(data)),
                    shell_quote(ours_out), shell_quote(line_file));
    if (std::system(cmd.c_str()) != 0) return fail("our backup failed");
    std::istringstream in(read_text(line_file));
    double wall, cpu, peak, bytes, files, warnings;
    in >> wall >> cpu >> peak >> bytes >> files >> warnings;
    ow.push_back(wall);
    oc.push_back(cpu);
    op.push_back(peak);
    ob.push_back(bytes);
    ours_note = fmt::format("{} files, {} warnings", files, warnings);
    // Baseline.
    const std::string time_file = w + "/base.txt";
    const std::string pipeline =
        fmt::format("tar -cf - -C {} {} | zstd -3 -T1 -q -c | age -r {} > {}", shell_quote(parent),
                    shell_quote(name), shell_quote(pub), shell_quote(base_out));
    // The pipeline's words are already quoted, and the whole is quoted once more so that it
    // reaches sh -c as one argument. Timing that sh covers the tools it waits for: CPU is their
    // sum, while %M is the largest single process.
    const std::string bcmd = fmt::format("/usr/bin/time -f '%e %U %S %M' -o {} sh -c {}",
                                         shell_quote(time_file), shell_quote(pipeline));
    if (std::system(bcmd.c_str()) != 0) return fail("the baseline pipeline failed");
    std::istringstream bin(read_text(time_file));
    double e, u, s, m;
    bin >> e >> u >> s >> m;
    bw.push_back(e);
    bc.push_back(u + s);
    // GNU time reports the peak in KiB: 51200 becomes 50 MiB.
    bp.push_back(m / 1024.0);
    auto st = fs::status(fs::path_from_utf8(base_out));
    bb.push_back(st ? static_cast<double>(st->size) : 0);
  }
  fmt::print("# data set {} ({}), {} runs, medians\n", fs::path_to_utf8(data), ours_note, runs);
  print("backup_wall_s", ow, bw, "{:.3f}");
  print("backup_cpu_s", oc, bc, "{:.3f}");
  print("backup_peak_rss_mib", op, bp, "{:.1f}");
  print("backup_bytes", ob, bb, "{:.0f}");
  (void)fs::remove_file(fs::path_from_utf8(base_out));
  (void)fs::remove_file(fs::path_from_utf8(w + "/age.key"));
  if (keep.empty()) (void)fs::remove_file(fs::path_from_utf8(ours_out));
  platform::unset_env(kCodeVariable);
  // Only a folder made here is removed whole. A folder given with --work may hold other things, so
  // there only the large outputs and the key are deleted by name above.
  if (work.empty()) (void)fs::remove_all(work_dir);
  return 0;
}

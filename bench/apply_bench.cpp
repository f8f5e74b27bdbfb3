// The restore's apply: a staged copy of a data set folder planned and applied into an empty target
// (the staged files given their time and mode, flushed and moved to their names, as the restore
// command does; through temporary names beside the destinations, as on Windows; and once more
// copied through temporary files), against
// `cp -a STAGED TARGET && sync` of the same staged folder, in the same run. Prints
// `name ours=... baseline=... ratio=...` lines, medians of --runs runs, with the machine load, and
// the CPU time (user+sys of all the process's threads) of each way of applying.
//
//   apply_bench DIR [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/pack/scan_options.hpp"
#include "core/pack/pack.hpp"
#include "core/restore/apply/apply.hpp"
#include "core/restore/plan/restore_plan.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

namespace {

namespace fs = carrivo::platform::fs;
namespace process = carrivo::platform::process;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "apply_bench: %s\n", text.c_str());
  std::exit(1);
}

void run_or_fail(std::vector<std::string> argv) {
  process::SpawnOptions o;
  o.argv = std::move(argv);
  o.search_path = true;
  auto r = process::run(o, {}, std::nullopt);
  if (!r || !r->status.success()) fail("command failed: " + o.argv[0] + " " + o.argv.back());
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

void shell(const std::string& line) { run_or_fail({"/bin/sh", "-c", line}); }

std::string load() {
  auto text = fs::read_file(fs::path_from_utf8("/proc/loadavg"));
  if (!text) return "?";
  return text->substr(0, text->find(' '));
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
  if (positional.size() != 1) fail("usage: apply_bench DIR [--runs N]");
  const fs::Path dataset = fs::path_from_utf8(positional[0]);
  // Work next to the data set: the same disk, so that both sides flush to the same device.
  const fs::Path work = dataset.parent_path() /
                        fmt::format("carrivo-apply-bench-{:016x}", carrivo::platform::thread_random_u64());
  if (auto made = fs::create_dir(work); !made) fail("cannot create " + fs::path_to_utf8(work));
  const std::string w = fs::path_to_utf8(work);

  // The staging folder as staging leaves it: the item's files below the item id.
  // Nothing left out: the staged folder holds exactly what the manifest lists.
  auto scan = carrivo::pack::default_scan_options();
  scan.skip_names.clear();
  auto item = carrivo::pack::pack_folder(dataset, "data", scan);
  if (!item) fail("pack: " + item.error().message());
  carrivo::restore::stage::StagedBackup staged;
  staged.folder = work / "stage";
  carrivo::manifest::Item mi;
  mi.id = "i0";
  mi.kind = "folder";
  mi.name = "data";
  mi.entries = item->entries;
  mi.size = item->size;
  staged.manifest.items.push_back(std::move(mi));
  if (auto made = fs::create_dir(staged.folder); !made) fail("cannot create the staging folder");
  shell(fmt::format("cp -a {} {}/stage/i0 && sync", quoted(fs::path_to_utf8(dataset)), quoted(w)));

  std::size_t files = 0;
  for (const auto& e : staged.manifest.items[0].entries) files += e.t == carrivo::manifest::EntryKind::File;
  const std::string load_before = load();

  // Every run writes into folders of its own, removed only at the end: ext4 slows the creation of
  // files for a while after many were deleted, which would burden whichever side came first.
  // `ours` is the apply as the restore command runs it: the staged files, just written and not yet
  // flushed (as staging leaves them), are moved into place, so each run gets a fresh staged copy.
  // `copy` is the apply of staged files it may not move (another volume): each file copied.
  // `two_step` moves the staged files through temporary names, as on Windows.
  std::vector<double> ours, two_step, copied, baseline, planning;
  std::vector<double> ours_cpu, two_step_cpu, copied_cpu;
  auto apply_from = [&](const carrivo::restore::stage::StagedBackup& from, const fs::Path& target, bool move,
                        std::vector<double>& into, bool straight = true) {
    // The plan takes the manifest's entries over; every run plans from a copy of its own.
    carrivo::restore::stage::StagedBackup staged_copy = from;
    auto t0 = Clock::now();
    const std::clock_t c0 = std::clock();
    auto plan = carrivo::restore::plan::build_restore_plan(staged_copy, target, {});
    if (!plan) fail("plan: " + plan.error().message());
    if (move) planning.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    carrivo::restore::apply::ApplyOptions options;
    options.move_staged = move;
    options.move_straight = straight;
    auto report = carrivo::restore::apply::apply_restore_plan(*plan, options);
    if (!report) fail("apply: " + report.error().message());
    into.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    (!move ? copied_cpu : straight ? ours_cpu : two_step_cpu).push_back(cpu);
    if (!report->failed.empty() || !report->links_failed.empty())
      fail(fmt::format("apply: {} failures, first: {}", report->failed.size() + report->links_failed.size(),
                       report->failed.empty() ? report->links_failed[0].second : report->failed[0].second));
  };
  for (int i = 0; i < runs; ++i) {
    const fs::Path target = work / fmt::format("target-{}", i);
    const fs::Path copy_target = work / fmt::format("copy-target-{}", i);
    const fs::Path two_step_target = work / fmt::format("two-step-target-{}", i);
    const std::string copy = fmt::format("{}/copy-{}", quoted(w), i);
    auto run_moved = [&](const fs::Path& into, bool straight) {
      carrivo::restore::stage::StagedBackup fresh = staged;
      fresh.folder = work / fmt::format("stage-{}-{}", i, straight ? "straight" : "two-step");
      if (auto made = fs::create_dir(fresh.folder); !made) fail("cannot create a staging folder");
      shell("sync");
      shell(fmt::format("cp -a {}/stage/i0 {}", quoted(w), quoted(fs::path_to_utf8(fresh.folder / "i0"))));
      apply_from(fresh, into, true, straight ? ours : two_step, straight);
    };
    auto run_ours = [&] {
      run_moved(target, true);
      run_moved(two_step_target, false);
    };
    auto run_copy = [&] {
      shell("sync");
      apply_from(staged, copy_target, false, copied);
    };
    auto run_baseline = [&] {
      shell("sync");
      auto t1 = Clock::now();
      shell(fmt::format("cp -a {}/stage/i0 {} && sync", quoted(w), copy));
      baseline.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
    };
    // Alternating which side goes first.
    if (i % 2 == 0) {
      run_ours();
      run_baseline();
      run_copy();
    } else {
      run_baseline();
      run_copy();
      run_ours();
    }
    for (const fs::Path& t : {target, two_step_target, copy_target})
      shell(fmt::format("diff -r --no-dereference {}/data {}", quoted(fs::path_to_utf8(t)), copy));
  }
  const std::string load_after = load();
  (void)fs::remove_all(work);

  std::printf("files %zu bytes %llu runs %d load_before %s load_after %s\n", files,
              static_cast<unsigned long long>(staged.manifest.items[0].size), runs, load_before.c_str(),
              load_after.c_str());
  line("apply_seconds", median(ours), median(baseline), 3);
  line("apply_two_step_seconds", median(two_step), median(baseline), 3);
  line("apply_copy_seconds", median(copied), median(baseline), 3);
  std::printf("apply_cpu_seconds ours=%.3f two_step=%.3f copy=%.3f\n", median(ours_cpu), median(two_step_cpu),
              median(copied_cpu));
  std::printf("of which planning %.3f s\n", median(planning));
  return 0;
}

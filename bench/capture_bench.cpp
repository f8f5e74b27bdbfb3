// Capture of fixture repositories through capture_repository, against a shell script doing the
// main git steps of a capture by hand (status, ls-files, bundle create, two diffs, for-each-ref) on
// the same repositories in the same run. Prints both wall times and the ratio ours / baseline.
//
//   capture_bench [--repos N] [--mib M] [--runs R] [--work FOLDER]
//
// Each repository gets five commits of M/5 MiB of random data (two of them not pushed to its
// origin), a staged and an unstaged change and untracked files. The best of R runs counts.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/pack/scan_options.hpp"
#include "core/repo/capture/capture.hpp"
#include "core/repo/capture/repo_search.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

namespace fs = carrivo::platform::fs;
namespace process = carrivo::platform::process;
using namespace carrivo;
using Clock = std::chrono::steady_clock;

namespace {

// Waits for the command to end, and ends the whole program with status 1 if it could not start or
// returned a failure, so later steps can rely on its effects. Standard error is piped for use in
// the failure message.
void run_or_die(std::vector<std::string> argv) {
  process::SpawnOptions o;
  o.argv = std::move(argv);
  o.search_path = true;
  o.stdin_mode = process::Stdio::Null;
  o.stdout_mode = process::Stdio::Null;
  o.stderr_mode = process::Stdio::Pipe;
  auto r = process::run(o);
  if (!r || !r->status.success()) {
    // For a call made through git(), argv[3] is the subcommand, such as "commit", since the first
    // three words are git, -C and the folder.
    std::cerr << "failed: " << o.argv[0] << " " << (o.argv.size() > 3 ? o.argv[3] : "") << ": "
              << (r ? r->err : r.error().message) << "\n";
    std::exit(1);
  }
}

// Passing the folder with -C leaves this process's own working directory alone.
void git(const fs::Path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", fs::path_to_utf8(dir)});
  run_or_die(std::move(args));
}

// Random content hardly compresses or deltas, so the packed size stays near the file size. Bytes
// past the last full group of 8 stay zero: a 2,516,582-byte file ends in 6 of them.
void random_file(const fs::Path& p, std::size_t bytes) {
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    const std::uint64_t v = platform::thread_random_u64();
    std::memcpy(data.data() + i, &v, 8);
  }
  if (!fs::write_file(p, data)) std::exit(1);
}

// Builds history in src, clones it bare as origin, then clones origin as the repository to
// capture. The index keeps the three folder names apart between fixtures.
void make_fixture(const fs::Path& root, int index, std::size_t mib) {
  const fs::Path src = root / fmt::format("src{}", index);
  const fs::Path origin = root / fmt::format("origin{}.git", index);
  const fs::Path work = root / fmt::format("repo{}", index);
  (void)fs::create_dirs(src);
  git(src, {"init", "-q"});
  // Multiplying before dividing keeps the fraction: 12 MiB gives 2,516,582 bytes a commit. The
  // floor of 4096 applies when mib is 0.
  const std::size_t chunk = std::max<std::size_t>(mib * 1048576 / 5, 4096);
  for (int c = 0; c < 3; ++c) {
    random_file(src / fmt::format("data{}.bin", c), chunk);
    fs::write_file(src / "notes.txt", fmt::format("commit {}\n", c));
    git(src, {"add", "."});
    git(src, {"commit", "-q", "-m", fmt::format("commit {}", c)});
  }
  // Cloning after the third commit fixes what origin holds; the two commits made later in work
  // stay unknown to it.
  git(root, {"clone", "-q", "--bare", fs::path_to_utf8(src), fs::path_to_utf8(origin)});
  git(root, {"clone", "-q", fs::path_to_utf8(origin), fs::path_to_utf8(work)});
  // Numbering goes on from 3 so that data3.bin and data4.bin are new files beside the cloned
  // data0.bin to data2.bin.
  for (int c = 3; c < 5; ++c) {
    random_file(work / fmt::format("data{}.bin", c), chunk);
    git(work, {"add", "."});
    git(work, {"commit", "-q", "-m", fmt::format("local {}", c)});
  }
  random_file(work / "staged.bin", 65536);
  git(work, {"add", "staged.bin"});
  // notes.txt is already tracked, so rewriting it without git add gives the unstaged change.
  fs::write_file(work / "notes.txt", "changed in the work tree\n");
  for (int u = 0; u < 5; ++u) random_file(work / fmt::format("untracked{}.bin", u), 65536);
  // The ignore file is itself never added, so it counts as untracked, while build.log matches its
  // pattern and is ignored.
  fs::write_file(work / ".gitignore", "*.log\n");
  fs::write_file(work / "build.log", "ignored\n");
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  int repos = 20, runs = 2;
  std::size_t mib = 12;
  fs::Path work = platform::temp_dir() / fmt::format("cv-capture-bench-{}", platform::current_pid());
  // Options are read in pairs. A last option without a value is skipped, and an unknown one is
  // passed over with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--repos") repos = std::atoi(argv[i + 1]);
    if (a == "--mib") mib = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    // The chosen folder is deleted with all its contents before the run and again at the end, so
    // it must hold nothing worth keeping.
    if (a == "--work") work = argv[i + 1];
  }
  (void)fs::remove_all(work);
  (void)fs::create_dirs(work / "home");
  // git configured in isolation, as the tests do.
  fs::write_file(work / "home" / "gitconfig", "[init]\n\tdefaultBranch = main\n[user]\n\tname = B\n\temail = b@example.org\n");
  // These must be set before the first fixture is made, because its commits take their author from
  // this configuration.
  platform::set_env("HOME", fs::path_to_utf8(work / "home"));
  platform::set_env("GIT_CONFIG_GLOBAL", fs::path_to_utf8(work / "home" / "gitconfig"));
  platform::set_env("GIT_CONFIG_NOSYSTEM", "1");

  const auto made = Clock::now();
  for (int i = 0; i < repos; ++i) make_fixture(work, i, mib);
  std::cerr << fmt::format("fixtures: {} repositories of about {} MiB in {:.1f} s\n", repos, mib, seconds_since(made));

  std::vector<repo::RepoCandidate> candidates;
  // The empty third word is a slot for the output folder, filled in before each run; the
  // repository paths are appended after it.
  std::vector<std::string> script = {"sh", std::string(CARRIVO_SOURCE_DIR) + "/bench/capture_baseline.sh", ""};
  for (int i = 0; i < repos; ++i) {
    const fs::Path p = work / fmt::format("repo{}", i);
    // Inspection happens once, ahead of the timed loop, so its cost is not part of our figure.
    auto c = repo::inspect_repository(p);
    if (!c) {
      std::cerr << c.error().message() << "\n";
      return 1;
    }
    candidates.push_back(std::move(*c));
    script.push_back(fs::path_to_utf8(p));
  }

  // Start values above any real time, so the first run always replaces them.
  double ours = 1e300, baseline = 1e300;
  std::uint64_t record_bytes = 0;
  for (int run = 0; run < runs; ++run) {
    const fs::Path pending = work / fmt::format("pending{}", run);
    auto t = Clock::now();
    // Reset for each run, so the printed size is that of one run and not the sum of them all.
    record_bytes = 0;
    for (int i = 0; i < repos; ++i) {
      auto c = repo::capture_repository(candidates[static_cast<std::size_t>(i)], fmt::format("repos/r{}", i),
                                        fmt::format("repos-files/r{}", i), {}, pack::default_scan_options(),
                                        pending);
      if (!c) {
        std::cerr << "capture failed: " << c.error().message() << "\n";
        return 1;
      }
      record_bytes += c->repo_bytes;
    }
    ours = std::min(ours, seconds_since(t));
    script[2] = fs::path_to_utf8(work / fmt::format("baseline{}", run));
    t = Clock::now();
    // One shell process handles all the repositories, so its start is paid once per run and counts
    // in the baseline.
    run_or_die(script);
    baseline = std::min(baseline, seconds_since(t));
    (void)fs::remove_all(pending);
    (void)fs::remove_all(work / fmt::format("baseline{}", run));
  }
  // A ratio below 1 means our capture was faster.
  std::cout << fmt::format("capture repos={} record_mib={:.1f} ours={:.3f}s baseline={:.3f}s ratio={:.3f}\n", repos,
                           static_cast<double>(record_bytes) / 1048576.0, ours, baseline, ours / baseline);
  (void)fs::remove_all(work);
  return 0;
}

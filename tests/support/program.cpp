#include "support/program.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "support/server_process.hpp"
#include "support/skip.hpp"

namespace carrivo::testing {

namespace fs = platform::fs;

ProgramEnv::ProgramEnv() : config_(dir_.root() / "config"), home_(dir_.root() / "home") {
  (void)fs::create_dirs(home_);
  // An entry with nullopt takes the variable away, so a CARRIVO_URL in the caller's own shell
  // cannot change a test's result.
  env_ = {
      {"CARRIVO_HOME", fs::path_to_utf8(config_)},
      {"HOME", fs::path_to_utf8(home_)},
      {"USERPROFILE", std::nullopt},
      {"APPDATA", std::nullopt},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"CARRIVO_URL", std::nullopt},
      {"CARRIVO_FAKE_NOW", std::nullopt},
      // The temp folder of this user alone (TMP and TEMP name it on Windows), so that a test sees
      // what the program left there, staged decrypted files above all.
      {"TMPDIR", fs::path_to_utf8(dir_.root())},
      {"TMP", fs::path_to_utf8(dir_.root())},
      {"TEMP", fs::path_to_utf8(dir_.root())},
  };
}

void ProgramEnv::set(std::string name, std::optional<std::string> value) {
  // Appended without looking for an earlier entry: after setting HOME the list holds it twice, the
  // new value last, so an override relies on later entries winning at spawn.
  env_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::filesystem::path> git_folder() {
#ifdef _WIN32
  constexpr char kSeparator = ';';
  constexpr std::string_view kGit = "git.exe";
#else
  constexpr char kSeparator = ':';
  constexpr std::string_view kGit = "git";
#endif
  const std::string path = platform::get_env("PATH").value_or("");
  // `<=` lets the last entry, which no separator ends, go through the same steps. For "/a::/b" on
  // POSIX the rounds give "/a", an empty entry and "/b"; then start is 7, past the size of 6, and
  // the loop stops.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(kSeparator, start), path.size());
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    // An empty entry is passed over, since joining it with the name would give a bare relative
    // "git" and test the current folder.
    if (!dir.empty() && !fs::is_missing(fs::path_from_utf8(dir) / kGit)) return fs::path_from_utf8(dir);
  }
  return std::nullopt;
}

ProgramResult ProgramEnv::run(const std::vector<std::string>& args, std::string_view input) const {
  std::vector<std::string> argv{fs::path_to_utf8(built_program("carrivo"))};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, input);
}

namespace {

platform::process::SpawnOptions spawn_options(const std::vector<std::string>& argv, const fs::Path& root,
                                              const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  platform::process::SpawnOptions o;
  o.argv = argv;
  o.search_path = true;
  o.working_dir = root;
  o.env = env;
  // Added to the copy in `o`, after the user's own entries; the ProgramEnv itself stays unchanged.
  o.env.emplace_back("CARRIVO", fs::path_to_utf8(built_program("carrivo")));
  o.stdin_mode = platform::process::Stdio::Pipe;
  o.stdout_mode = platform::process::Stdio::Pipe;
  o.stderr_mode = platform::process::Stdio::Pipe;
  return o;
}

}  // namespace

platform::process::Child ProgramEnv::start(const std::vector<std::string>& args, bool console_input) const {
  std::vector<std::string> argv{fs::path_to_utf8(built_program("carrivo"))};
  argv.insert(argv.end(), args.begin(), args.end());
  auto o = spawn_options(argv, dir_.root(), env_);
  if (console_input && test::kWindows) o.stdin_mode = platform::process::Stdio::Console;
  auto child = platform::process::Child::spawn(o);
  if (!child) {
    ADD_FAILURE() << "cannot start carrivo: " << child.error().message;
    // The empty child lets the test go on after the recorded failure; send_ctrl_c() refuses it
    // through valid().
    return {};
  }
  return std::move(*child);
}

ProgramResult ProgramEnv::run_program(const std::vector<std::string>& argv, std::string_view input) const {
  platform::process::SpawnOptions o;
  o = spawn_options(argv, dir_.root(), env_);
  auto r = platform::process::run(o, input, std::chrono::minutes(2));
  // A spawn error counts as an exit without a code and without output. Otherwise the run is
  // repeated only if it wrote nothing on either stream and did not time out, so a program that did
  // some visible work is not run twice. Off Windows never_started() is false and the first result
  // stands.
  if (!r ? never_started(std::nullopt, true)
         : never_started(r->status.code, r->out.empty() && r->err.empty() && !r->timed_out)) {
    r = platform::process::run(o, input, std::chrono::minutes(2));
  }
  ProgramResult out;
  if (!r) {
    ADD_FAILURE() << "cannot run carrivo: " << r.error().message;
    return out;
  }
  EXPECT_FALSE(r->timed_out) << "carrivo ran too long";
  out.exit_code = r->status.code.value_or(-1);
  out.out = std::move(r->out);
  out.err = std::move(r->err);
  return out;
}

::testing::AssertionResult send_ctrl_c(const platform::process::Child& child) {
  // Checked before pid() is used, so that the helper is not pointed at a process that start()
  // failed to create.
  if (!child.valid()) return ::testing::AssertionFailure() << "no child to interrupt";
  platform::process::SpawnOptions o;
  o.argv = {fs::path_to_utf8(built_program("carrivo_ctrl_c")), std::to_string(child.pid())};
  o.stdin_mode = platform::process::Stdio::Null;
  o.stdout_mode = platform::process::Stdio::Null;
  // Piped, unlike the other two streams, so that the helper's own words end up in the failure
  // message.
  o.stderr_mode = platform::process::Stdio::Pipe;
  auto r = platform::process::run(o, {}, std::chrono::seconds(60));
  if (!r) return ::testing::AssertionFailure() << "cannot run the Ctrl-C helper: " << r.error().message;
  if (!r->status.success())
    return ::testing::AssertionFailure() << "the Ctrl-C helper failed (" << r->status.code.value_or(-1) << "): " << r->err;
  return ::testing::AssertionSuccess();
}

void set_git_user(ProgramEnv& env) {
  env.set("CARRIVO_TEST_ALLOW_FILE_REMOTE", "1");
  // Git wants an identity for both roles in a commit, and these variables spare the tests a git
  // configuration in the fresh home folder.
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) env.set(v, "t");
  for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) env.set(v, "t@example.invalid");
}

std::string run_git(const ProgramEnv& env, const std::filesystem::path& dir, std::vector<std::string> args) {
  // The child's working folder stays the temporary root, as for other runs; -C makes git itself
  // move to `dir`.
  std::vector<std::string> argv{"git", "-C", fs::path_to_utf8(dir)};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = env.run_program(argv);
  EXPECT_EQ(r.exit_code, 0) << fmt::format("{}", fmt::join(argv, " ")) << ": " << r.err;
  return r.out;
}

std::string stand_in(const TempTree& tree, std::string rel, std::string_view steps) {
  tree.file(rel + ".script", std::string(steps) + "\n");
  if (test::kWindows) rel += ".exe";
  // A copy, never a link: the stand-in finds its steps beside the file it was started from. A
  // copy made earlier in the test stays (on Windows it may still run, left behind by a step).
  if (fs::is_missing(tree.path(rel))) {
    auto bytes = fs::read_file(built_program("carrivo-stand-in"));
    EXPECT_TRUE(bytes) << "no stand-in program: " << bytes.error().message;
    tree.file(rel, bytes.value_or(""));
    EXPECT_TRUE(fs::set_mode(tree.path(rel), 0755));
  }
  return tree.text(rel);
}

void write_text(const std::filesystem::path& p, std::string_view text) {
  // A failed ASSERT leaves only this function; the calling test runs on, marked as failed.
  ASSERT_TRUE(fs::create_dirs(p.parent_path()));
  ASSERT_TRUE(fs::write_file(p, text));
}

bool path_exists(const std::filesystem::path& p) { return !fs::is_missing(p); }

}  // namespace carrivo::testing

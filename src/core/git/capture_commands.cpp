/*
 * Runs the git commands of a capture and turns their output into values, files or notes. The plain
 * questions, the ref list and the bundle commands go through run_common, while write_diff builds
 * its own command because it needs more settings and other limits. Text answers are decoded and
 * trimmed on the way out; a diff is written as the raw bytes git gave. Failures travel as
 * RepoError, except where a missing answer is acceptable and becomes an empty result or a note.
 */
#include "core/git/capture_commands.hpp"

#include <fmt/format.h>

#include "core/git/command.hpp"
#include "core/git/runner.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::git {

namespace fs = platform::fs;

namespace {

std::expected<GitOutput, RepoError> run_common(const GitContext& ctx, const std::vector<std::string>& args,
                                               std::uint64_t seconds) {
  GitCommand c = safe_git_command(ctx.folder);
  // The -c pair is an option of git itself, so it has to stand before args, which begin with the
  // subcommand. With core.quotepath off, git does not escape non-ASCII bytes in the paths it
  // prints.
  c.argv.push_back("-c");
  c.argv.push_back("core.quotepath=off");
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  return run_git_capture(std::move(c), seconds, kCaptureOutputLimit, ctx.cancel);
}

std::string decode(std::string_view bytes) { return text::to_valid_utf8(bytes); }

}  // namespace

std::expected<std::string, RepoError> git_capture_bytes(const GitContext& ctx, const std::vector<std::string>& args) {
  auto out = run_common(ctx, args, kCaptureSeconds);
  if (!out) return std::unexpected(std::move(out).error());
  return std::move(out->std_out);
}

std::expected<std::string, RepoError> git_capture_text(const GitContext& ctx, const std::vector<std::string>& args) {
  auto out = git_capture_bytes(ctx, args);
  if (!out) return out;
  return std::string(text::trim_unicode_space(decode(*out)));
}

std::optional<std::string> git_config_value(const GitContext& ctx, std::string_view key) {
  auto out = git_capture_text(ctx, {"config", "--get", std::string(key)});
  // Trimming leaves a blank value empty, so it counts as unset. The caller cannot tell an unset
  // key from a cancelled or failed command.
  if (!out || out->empty()) return std::nullopt;
  return std::move(*out);
}

std::vector<BranchRef> list_refs(const GitContext& ctx, std::string_view prefix) {
  std::vector<BranchRef> refs;
  // %09 is a tab, which cannot occur in a ref name, so the first tab of a line ends the name.
  auto out = git_capture_text(ctx, {"for-each-ref", "--format=%(refname)%09%(objectname)", std::string(prefix)});
  if (!out) return refs;
  // The slash keeps out siblings: for "refs/tags" the ref "refs/tagsx/y" does not match, and
  // "refs/tags/b/c" becomes "b/c".
  const std::string start = std::string(prefix) + "/";
  std::size_t looked = 0;
  for (std::string_view line : split_lines(*out)) {
    // Skipped lines count too, so at most 10000 lines are looked at, however few of them give a
    // ref.
    if (++looked > 10000) break;
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, tab);
    // The size check drops a line that is the bare prefix and would give an empty name.
    if (!name.starts_with(start) || name.size() <= start.size()) continue;
    refs.push_back({std::string(name.substr(start.size())), std::string(text::trim_unicode_space(line.substr(tab + 1)))});
  }
  return refs;
}

std::expected<void, RepoError> bundle_create(const GitContext& ctx, const fs::Path& bundle,
                                             const std::vector<std::string>& revisions) {
  std::vector<std::string> args = {"bundle", "create", fs::path_to_utf8(bundle)};
  args.insert(args.end(), revisions.begin(), revisions.end());
  // Only success matters here; what git prints is dropped. A bundle may take 1800 seconds, ten
  // times the limit of the other run_common calls.
  auto out = run_common(ctx, args, kBundleSeconds);
  if (!out) return std::unexpected(std::move(out).error());
  return {};
}

std::expected<std::string, RepoError> bundle_verify(const GitContext& ctx, const fs::Path& bundle) {
  auto out = run_common(ctx, {"bundle", "verify", fs::path_to_utf8(bundle)}, kCaptureSeconds);
  if (!out) return std::unexpected(std::move(out).error());
  // Both streams are kept because bundle_is_standalone searches for phrases without depending on
  // which stream git prints them to.
  return fmt::format("{}\n{}", decode(out->std_out), decode(out->std_err));
}

std::expected<bool, RepoError> bundle_is_standalone(const GitContext& ctx, const fs::Path& bundle) {
  auto verified = bundle_verify(ctx, bundle);
  if (!verified) return std::unexpected(std::move(verified).error());
  // The phrases below are English and in lower case; git_command sets LC_ALL=C, which keeps git
  // from translating them.
  const std::string lower = text::lowercase(*verified);
  // A bundle without heads can still pass the phrase checks, so the heads are asked for
  // separately.
  auto heads = run_common(ctx, {"bundle", "list-heads", fs::path_to_utf8(bundle)}, kCaptureSeconds);
  if (!heads) return std::unexpected(std::move(heads).error());
  return !heads->std_out.empty() && lower.find("records a complete history") != std::string::npos &&
         lower.find("requires these") == std::string::npos;
}

std::expected<std::optional<std::string>, RepoError> write_diff(const GitContext& ctx, const fs::Path& folder,
                                                                std::vector<std::string>& notes,
                                                                std::string_view file_name,
                                                                const std::vector<std::string>& args) {
  // Also on the command line: git 2.39 does not know diff.srcPrefix/dstPrefix, and -c wins over any
  // configuration of the repository.
  const std::vector<ConfigPair> settings = {
      {"diff.noprefix", "false"}, {"diff.mnemonicPrefix", "false"}, {"diff.context", "3"},
      {"diff.relative", "false"}, {"diff.srcPrefix", "a/"},         {"diff.dstPrefix", "b/"},
      {"color.ui", "false"},
  };
  // safe_git_command passes these settings through the environment, after its filter pairs; the
  // loop below repeats them as -c options, again ahead of the subcommand.
  GitCommand c = safe_git_command(ctx.folder, settings);
  for (const auto& [key, value] : settings) {
    c.argv.push_back("-c");
    c.argv.push_back(fmt::format("{}={}", key, value));
  }
  c.argv.push_back("-c");
  c.argv.push_back("core.quotepath=off");
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  auto out = run_git_capture(std::move(c), kDiffSeconds, kDiffOutputLimit, ctx.cancel);
  if (!out) {
    const RepoError& e = out.error();
    // The 200 MiB in the note is kDiffOutputLimit written out, so the two must change together.
    if (e.kind() == RepoError::Kind::OutputTooLarge) {
      notes.push_back(fmt::format("{} is over 200 MiB and was not saved (the raw files are still captured)", file_name));
      return std::optional<std::string>{};
    }
    if (e.kind() == RepoError::Kind::Git) {
      notes.push_back(fmt::format("{} could not be made ({}); the raw files are still captured", file_name, e.text()));
      return std::optional<std::string>{};
    }
    // Other kinds, such as DubiousOwnership, are not turned into a note but returned as the error.
    return std::unexpected(e);
  }
  // An empty diff is a normal answer: no file and no note.
  if (out->std_out.empty()) return std::optional<std::string>{};
  if (auto w = fs::write_file(folder / fs::path_from_utf8(file_name), out->std_out); !w) {
    return std::unexpected(RepoError::io(w.error()));
  }
  return std::optional<std::string>(std::string(file_name));
}

}  // namespace carrivo::git

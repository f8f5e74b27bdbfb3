/*
 * Rebuilds one repository from its backup plan: clone it or create it empty, fetch the bundle,
 * recreate branches and tags, check out the recorded commit, then put the working tree and the
 * index back. rebuild_repository runs the steps of Sequence in a fixed order, and later steps read
 * what earlier ones left in its fields and in the context. Failures to get git going, to clone
 * without a bundle or to check out end the rebuild. Lesser problems become failed steps, warnings
 * or incomplete reasons, and the work goes on. Cancellation is looked at between the steps and
 * inside long loops.
 */
#include "core/repo/restore/rebuild.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <unordered_set>

#include "core/git/command.hpp"
#include "core/git/network_command.hpp"
#include "core/git/output_text.hpp"
#include "core/git/url.hpp"
#include "core/repo/restore/exec_bits.hpp"
#include "core/repo/restore/overlay.hpp"
#include "core/repo/restore/repo_plans.hpp"
#include "core/repo/restore/repo_rules.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "platform/shell.hpp"

namespace carrivo::repo {
namespace {

namespace fs = platform::fs;
using text::sanitize_for_terminal;

// Applies to each local git run on its own, not to the rebuild as a whole.
constexpr auto kLocalGitLimit = std::chrono::seconds(600);
// Used only when the caller of rebuild_repository passes no clone limit.
constexpr auto kDefaultCloneLimit = std::chrono::seconds(1800);
// Measured after base64 decoding: a tag object of exactly 65536 bytes is still accepted, one byte
// more is not.
constexpr std::size_t kMaxTagObjectBytes = 65536;
// A batch is handed to git when either this count or the character limit below would be exceeded,
// which keeps the command line short. For example, 250 short paths go out as 100, 100 and 50.
constexpr std::size_t kStageBatchPaths = 100;
constexpr std::size_t kStageBatchChars = 20000;

// The arguments go after everything the safe command already holds. staging() depends on this
// position: its arguments begin with "-c" options, which git accepts only ahead of the subcommand.
git::GitCommand local_command(const fs::Path& folder, const std::vector<std::string>& args) {
  git::GitCommand cmd = git::safe_git_command(folder);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  return cmd;
}

std::string lossy(std::string_view bytes) { return text::to_valid_utf8(bytes); }

std::string trimmed(std::string_view s) { return std::string(text::trim_unicode_space(s)); }

std::string path_text(const fs::Path& p) { return fs::path_to_utf8(p); }

// Strips the prefix as often as it occurs, so "refs/heads/refs/heads/x" becomes "x". The prefix
// must not be empty, or the inner loop would never end.
std::vector<std::string> strip_prefix_repeated(const std::vector<std::string>& refs, std::string_view prefix) {
  std::vector<std::string> out;
  for (std::string_view r : refs) {
    while (r.starts_with(prefix)) r.remove_prefix(prefix.size());
    out.emplace_back(r);
  }
  return out;
}

// Git in the destination: the safe local command, 600 s, the context's cancel flag.
GitRun run_git_in_repo(const RebuildContext& ctx, const std::vector<std::string>& args) {
  return git::run_git_long(local_command(ctx.destination, args), std::nullopt, kLocalGitLimit, ctx.cancel);
}

// Standard output (valid UTF-8) of a run that succeeded.
std::optional<std::string> git_output_in_repo(const RebuildContext& ctx, const std::vector<std::string>& args) {
  const GitRun run = run_git_in_repo(ctx, args);
  if (!git_step_succeeded(run)) return std::nullopt;
  return lossy(run->stdout_bytes);
}

using RefMap = std::map<std::string, std::string, std::less<>>;
// Maps full ref names to object ids. When git fails the map is empty, so callers then treat every
// recorded ref as not present yet.
RefMap read_existing_refs(const RebuildContext& ctx, std::string_view prefix) {
  RefMap refs;
  auto out = git_output_in_repo(ctx, {"for-each-ref", "--format=%(refname) %(objectname)", std::string(prefix)});
  if (!out) return refs;
  for (std::string_view line : git::split_lines(*out)) {
    line = text::trim_unicode_space(line);
    // A ref name cannot contain a space, so the first one separates it from the id. Lines without
    // a space are dropped.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    refs[std::string(line.substr(0, space))] = std::string(line.substr(space + 1));
  }
  return refs;
}

}  // namespace

// Splits the line at single spaces and returns the second field, if there are at least three.
// "1a2b commit 214" gives "commit"; "1a2b missing" has two fields and gives nothing, as does an
// empty line.
std::optional<std::string> parse_batch_check_line(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sp = line.find(' ', start);
    fields.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (fields.size() >= 3 && fields[1] != "missing") return std::string(fields[1]);
  return std::nullopt;
}

namespace {

// One answer per object name asked for: the object type, or nothing when it is missing.
std::vector<std::optional<std::string>> probe_objects(const RebuildContext& ctx, const std::vector<std::string>& specs) {
  // The result has the same length and order as the specs, and callers index both lists together.
  // If the run fails or prints too few lines, the answers left over are empty, which reads the
  // same as a missing object.
  std::vector<std::optional<std::string>> answers;
  if (specs.empty()) return answers;
  std::string input;
  for (const auto& s : specs) input += s + "\n";
  const GitRun run = git::run_git_long(local_command(ctx.destination, {"cat-file", "--batch-check"}), input, kLocalGitLimit, ctx.cancel);
  const std::string out = git_step_succeeded(run) ? lossy(run->stdout_bytes) : std::string();
  const auto lines = git::split_lines(out);
  for (std::size_t i = 0; i < specs.size(); ++i)
    answers.push_back(parse_batch_check_line(i < lines.size() ? lines[i] : std::string_view()));
  return answers;
}

// The refs that could not be set: one transaction first, then one by one.
std::vector<std::string> update_refs(const RebuildContext& ctx,
                                     const std::vector<std::pair<std::string, std::string>>& updates) {
  std::vector<std::string> failed;
  if (updates.empty()) return failed;
  // No old value is given in the update lines, so a ref that exists is moved to the new id
  // whatever it pointed at.
  std::string input;
  for (const auto& [ref, id] : updates) input += fmt::format("update {} {}\n", ref, id);
  if (git_step_succeeded(git::run_git_long(local_command(ctx.destination, {"update-ref", "--stdin"}), input, kLocalGitLimit, ctx.cancel)))
    return failed;
  // One bad ref refuses the whole transaction: set the others on their own.
  for (const auto& [ref, id] : updates) {
    if (is_cancelled(ctx.cancel)) break;
    if (!git_step_succeeded(run_git_in_repo(ctx, {"update-ref", ref, id}))) failed.push_back(ref);
  }
  return failed;
}

// The "^{commit}" suffix makes git resolve the id to a commit, so an id that names a file or a
// tree counts as unavailable for a branch. tags() probes plain ids instead, since a tag may point
// at any kind of object.
std::vector<std::string> commit_rev_specs(const std::vector<BranchRef>& records) {
  std::vector<std::string> specs;
  for (const auto& r : records) specs.push_back(r.sha + "^{commit}");
  return specs;
}

std::vector<std::string> branch_ref_names(const std::vector<std::string>& refs) {
  return strip_prefix_repeated(refs, "refs/heads/");
}
std::vector<std::string> tag_ref_names(const std::vector<std::string>& refs) {
  return strip_prefix_repeated(refs, "refs/tags/");
}

struct StageCounters {
  std::uint64_t staged = 0;
  std::uint64_t failed = 0;
};
// Runs git with the base arguments and the batch (emptied); a refused batch is retried path by path.
void stage_path_batch(const RebuildContext& ctx, const std::vector<std::string>& base, std::vector<std::string>& batch,
                      StageCounters& counters) {
  if (batch.empty()) return;
  std::vector<std::string> args = base;
  args.insert(args.end(), batch.begin(), batch.end());
  if (git_step_succeeded(run_git_in_repo_with_input(ctx, args))) {
    counters.staged += batch.size();
  } else {
    for (const auto& p : batch) {
      std::vector<std::string> one = base;
      one.push_back(p);
      if (git_step_succeeded(run_git_in_repo_with_input(ctx, one)))
        ++counters.staged;
      else
        ++counters.failed;
    }
  }
  batch.clear();
}

// Keeps the order of the paths, and their duplicates.
std::vector<std::string> names_not_in_set(const std::vector<std::string>& paths,
                                          const std::unordered_set<std::string>& set) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (!set.contains(p)) out.push_back(p);
  return out;
}

// The rebuild's own state between its steps.
struct Sequence {
  Sequence(RebuildContext& c, const RepoPlan& p, const RepoMeta& m) : ctx(c), plan(p), meta(m) {}

  RebuildContext& ctx;
  const RepoPlan& plan;
  const RepoMeta& meta;
  // Set by a successful clone. It decides the wording of missing_reason() and whether checkout()
  // can fall back to the commit the clone brought along.
  bool cloned = false;
  // Set only when a failed clone is replaced by init and the bundle. bundle() then names the
  // unreachable remote as the cause if the bundle cannot be used.
  std::optional<std::string> clone_error;
  // Set by checkout() and read by staging(): the staged diff fits only an index that matches the
  // recorded commit.
  bool worktree_at_head = false;
  // Filled by files(). staging() leaves these paths out, because "git add -A" on a tracked path
  // that is absent would stage its deletion.
  std::unordered_set<std::string> links_not_created;

  // A set flag ends the rebuild as Interrupted.
  bool cancel_check() {
    if (!is_cancelled(ctx.cancel)) return false;
    ctx.result.outcome = RepoOutcome::interrupted();
    return true;
  }
  void end(RepoOutcome outcome) { ctx.result.outcome = std::move(outcome); }
  void progress(const std::string& line) {
    if (ctx.progress) ctx.progress(line);
  }
  // The name comes from the backup and goes to the terminal, so control characters must not get
  // through.
  std::string shown_name() const { return sanitize_for_terminal(plan.name); }

  // For the steps whose failure ends the rebuild (init, checkout): a git that cannot start aborts
  // with its error (a step line only when `step_on_start_error`), a failed run adds the step and ends
  // as Interrupted when it was cancelled, else as Aborted with "<failure>: E".
  bool succeeded_or_end(const GitRun& run, std::string_view name, std::string_view failure, bool step_on_start_error) {
    if (!run) {
      if (step_on_start_error) push_step(ctx, name, false, run.error().message());
      end(RepoOutcome::aborted(run.error().message()));
      return false;
    }
    if (git_step_succeeded(run)) return true;
    const std::string e = git::git_step_error_text(*run);
    push_step(ctx, name, false, e);
    end(run->cancelled ? RepoOutcome::interrupted() : RepoOutcome::aborted(fmt::format("{}: {}", failure, e)));
    return false;
  }

  // Continue means the clone is in place, InitInstead that the destination is empty again and the
  // bundle must supply the commits, Stop that the outcome is already set.
  enum class Next { Continue, InitInstead, Stop };

  Next clone(const fs::Path& target, std::optional<std::chrono::nanoseconds> clone_limit) {
    // Needs a usable remote URL; rebuild_repository goes straight to init when the plan has none.
    const std::string url = *plan.usable_remote_url;
    // The full URL is handed to git, while progress lines, steps and the manual command use this
    // form without the credentials.
    const std::string shown_url = git::strip_url_credentials(url);
    progress(fmt::format("{}: cloning {}", shown_name(), sanitize_for_terminal(shown_url)));
    git::GitCommand cmd = git::network_git_command(target, plan.file_remotes_allowed);
    // Without a checkout the working tree stays empty until checkout() writes the recorded commit,
    // so bundle() can move the current branch before any file depends on it.
    for (const char* a : {"clone", "--no-checkout"}) cmd.argv.emplace_back(a);
    if (plan.usable_remote_name != kDefaultRemoteName) {
      cmd.argv.emplace_back("-o");
      cmd.argv.push_back(plan.usable_remote_name);
    }
    // Ends the options, so a URL or path that begins with a dash is not read as one.
    cmd.argv.emplace_back("--");
    cmd.argv.push_back(url);
    cmd.argv.push_back(path_text(ctx.destination));
    const GitRun run = git::run_git_long(std::move(cmd), std::nullopt, clone_limit.value_or(kDefaultCloneLimit), ctx.cancel);
    // A git that cannot start ends the rebuild even if there is a bundle, since init would need
    // the same program.
    if (!run) {
      push_step(ctx, "clone", false, run.error().message());
      end(RepoOutcome::aborted(run.error().message()));
      return Next::Stop;
    }
    if (git_step_succeeded(run)) {
      push_step(ctx, "clone", true, fmt::format("cloned {}", shown_url));
      cloned = true;
      return Next::Continue;
    }
    const std::string e = git::git_step_error_text(*run);
    push_step(ctx, "clone", false, e);
    // Whatever the failed clone left is removed; remove_all does not follow links out of it.
    (void)fs::remove_all(ctx.destination);
    // The folder is made again before the cases below are told apart, because init and the bundle
    // need a destination to work in.
    if (auto made = fs::create_dir(ctx.destination); !made) {
      end(RepoOutcome::aborted(
          fmt::format("cannot prepare the destination again: {}", platform::system_text(made.error()))));
      return Next::Stop;
    }
    // Tested before the bundle, so that a cancelled clone is not taken for an unreachable remote
    // and followed by a rebuild nobody is waiting for.
    if (run->cancelled) {
      end(RepoOutcome::interrupted());
      return Next::Stop;
    }
    if (plan.bundle_path) {
      push_repo_warning(ctx, fmt::format("clone failed ({}); the repository is rebuilt from the bundle instead", e));
      clone_error = e;
      return Next::InitInstead;
    }
    // Quoted for this system's shell: a pasted URL holding ';', '&' or "$(...)" would run them.
    // An argument that cannot be quoted safely leaves the command out.
    const auto quoted_url = platform::shell::quote(shown_url);
    const auto quoted_destination = platform::shell::quote(path_text(ctx.destination));
    if (quoted_url && quoted_destination)
      ctx.result.manual_clone_command = fmt::format("git clone {} {}", *quoted_url, *quoted_destination);
    end(RepoOutcome::aborted(fmt::format("clone failed: {}", e)));
    return Next::Stop;
  }

  // Git runs in the target folder and gets the destination as an argument. A failed init ends the
  // rebuild, while a remote that cannot be added is only a failed step, as commits can still come
  // from the bundle.
  bool init(const fs::Path& target) {
    progress(fmt::format("{}: creating the repository", shown_name()));
    const GitRun run = git::run_git_long(local_command(target, {"init", "--", path_text(ctx.destination)}),
                                   std::nullopt, kLocalGitLimit, ctx.cancel);
    if (!succeeded_or_end(run, "init", "git init failed", false)) return false;
    push_step_ok_text(ctx, "init", "initialised locally");
    if (plan.usable_remote_url) {
      if (git_step_succeeded(run_git_in_repo(ctx, {"remote", "add", plan.usable_remote_name, *plan.usable_remote_url})))
        push_step_ok_text(ctx, "remote", "remote added");
      else
        push_step(ctx, "remote", false, "could not add the remote");
    }
    return true;
  }

  // Prepares the explanation for the case that there is no bundle to apply; it is shown only if a
  // commit later turns out to be missing. With a bundle path nothing is set here, and bundle()
  // fills in the reason if it fails. The last case is a bundle that the metadata records but the
  // plan gives no path for.
  void missing_commits_reason() {
    if (plan.bundle_path) return;
    if (meta.bundle_kind && *meta.bundle_kind == "incremental-shallow")
      ctx.commits_missing_reason = "the bundle of a shallow clone cannot be used without the remote";
    else if (!meta.bundle)
      ctx.commits_missing_reason = "it was never pushed and no bundle was captured";
    else
      ctx.commits_missing_reason = "the captured bundle is unusable";
  }

  // For a repository that had no commits yet. A symbolic ref may name a branch that does not
  // exist, so HEAD can point at the recorded branch, or at "main" if none was recorded, and the
  // first commit creates it.
  void unborn_head() {
    if (meta.head) return;
    const std::string branch = meta.branch.value_or("main");
    if (git_step_succeeded(run_git_in_repo(ctx, {"symbolic-ref", "HEAD", "refs/heads/" + branch})))
      push_step(ctx, "head", true, fmt::format("no commits yet; branch {}", sanitize_for_terminal(branch)));
    else
      push_step(ctx, "head", false, "could not set the branch");
  }

  // No failure in here ends the rebuild. It adds a failed step and sets commits_missing_reason,
  // which branches() and checkout() quote for the commits they then cannot find.
  void bundle() {
    if (!plan.bundle_path) return;
    progress(fmt::format("{}: applying the bundle", shown_name()));
    const std::string path = path_text(*plan.bundle_path);
    // Verifying also checks that the repository has the commits the bundle builds on. An
    // incremental bundle therefore passes only after a clone has brought them in.
    const GitRun verify = run_git_in_repo(ctx, {"bundle", "verify", path});
    if (!verify) {
      push_step(ctx, "bundle", false, verify.error().message());
      ctx.commits_missing_reason = fmt::format("bundle did not verify: {}", verify.error());
      return;
    }
    if (!git_step_succeeded(verify)) {
      const std::string e = git::git_step_error_text(*verify);
      push_step(ctx, "bundle", false, fmt::format("verify failed: {}", e));
      ctx.commits_missing_reason =
          clone_error ? fmt::format("the bundle needs the remote, which was unreachable ({}); bundle did not verify: {}",
                                    *clone_error, e)
                      : fmt::format("bundle did not verify: {}", e);
      return;
    }
    // The plus signs let the bundle's branches and tags replace what the clone created, even when
    // that is no fast-forward. Git normally refuses to fetch into the branch that HEAD is on;
    // "--update-head-ok" lifts that, and the later forced checkout brings the files in line.
    std::vector<std::string> fetch_args = {"fetch", "--update-head-ok", "--", path, "+refs/heads/*:refs/heads/*",
                                           "+refs/tags/*:refs/tags/*"};
    // A commit made on a detached HEAD is reachable from the bundle's HEAD alone; fetched without a
    // destination it waits in FETCH_HEAD for the checkout. Asked for only when the bundle has it, as
    // git refuses the whole fetch over a ref the bundle lacks.
    if (meta.head && !meta.branch && bundle_lists_head(path)) fetch_args.emplace_back("HEAD");
    const GitRun fetch = run_git_in_repo(ctx, fetch_args);
    if (!fetch) {
      push_step(ctx, "bundle", false, fetch.error().message());
      ctx.commits_missing_reason = fmt::format("the bundle could not be applied: {}", fetch.error());
      return;
    }
    if (!git_step_succeeded(fetch)) {
      const std::string e = git::git_step_error_text(*fetch);
      push_step(ctx, "bundle", false, e);
      ctx.commits_missing_reason = clone_error
                                       ? fmt::format("the bundle needs the remote, which was unreachable ({})", *clone_error)
                                       : fmt::format("the bundle could not be applied: {}", e);
      return;
    }
    push_step_ok_text(ctx, "bundle", "commits fetched from the bundle");
  }

  // Each line is an id, a space and a ref name. The name must be exactly "HEAD", so
  // "refs/heads/HEAD" does not count. If the list cannot be read the answer is false, and the
  // fetch goes ahead without HEAD.
  bool bundle_lists_head(const std::string& path) {
    auto heads = git_output_in_repo(ctx, {"bundle", "list-heads", path});
    if (!heads) return false;
    for (std::string_view line : git::split_lines(*heads)) {
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos && text::trim_unicode_space(line.substr(space + 1)) == "HEAD") return true;
    }
    return false;
  }

  // Why a commit is missing. Empty only when the bundle was applied and still lacked the commit.
  std::string missing_reason() const {
    if (!ctx.commits_missing_reason.empty()) return ctx.commits_missing_reason;
    return cloned ? "neither the remote nor the captured bundle holds it" : "the captured bundle does not hold it";
  }

  // Sets the recorded local branches whose commits are present. Missing commits and refused refs
  // do not stop the rebuild; they are named in the incomplete reasons.
  void branches() {
    const RefMap existing = read_existing_refs(ctx, "refs/heads");
    // The branch to be checked out is left to checkout(), which creates or moves it itself. The
    // exception applies only if a commit was recorded for HEAD too.
    const std::optional<std::string> checked_out = (meta.branch && meta.head) ? meta.branch : std::nullopt;
    std::vector<BranchRef> candidates;
    for (const auto& b : meta.branches) {
      if (checked_out && b.name == *checked_out) continue;
      auto it = existing.find("refs/heads/" + b.name);
      // A branch already at the recorded commit needs nothing and is not counted as recreated. One
      // at another commit stays a candidate and is moved.
      if (it != existing.end() && it->second == b.sha) continue;
      candidates.push_back(b);
    }
    const auto answers = probe_objects(ctx, commit_rev_specs(candidates));
    std::vector<std::string> unavailable;
    std::vector<std::pair<std::string, std::string>> updates;
    // With three candidates, one commit missing and one ref refused, updates holds two entries,
    // and the step reads "1 branch(es) recreated, 1 unavailable" and is marked as failed.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!answers[i])
        unavailable.push_back(candidates[i].name);
      else
        updates.emplace_back("refs/heads/" + candidates[i].name, candidates[i].sha);
    }
    const auto failed = update_refs(ctx, updates);
    if (!unavailable.empty())
      ctx.incomplete_reasons.push_back(fmt::format("could not recreate branch {}: commit not available ({})",
                                                   join_names_for_display(unavailable), missing_reason()));
    if (!failed.empty())
      ctx.incomplete_reasons.push_back(
          fmt::format("could not recreate branch {}", join_names_for_display(branch_ref_names(failed))));
    if (!meta.branches.empty())
      push_step(ctx, "branches", unavailable.empty() && failed.empty(),
                fmt::format("{} branch(es) recreated, {} unavailable", updates.size() - failed.size(), unavailable.size()));
  }

  // False when a cancel check ended the rebuild.
  bool tags() {
    // Works in two passes. The first writes annotated tag objects again from their captured
    // content; the second points the tags that still have no ref at their recorded ids. Tags that
    // already exist are left as they are, wherever they point.
    RefMap existing = read_existing_refs(ctx, "refs/tags");
    std::vector<std::string> not_recreated;
    std::size_t annotated_made = 0;
    for (const auto& tag : meta.annotated_tags) {
      // Checked for each tag, since one tag can take several git runs.
      if (cancel_check()) return false;
      const std::string ref = "refs/tags/" + tag.name;
      if (existing.contains(ref)) continue;
      // Without usable captured content the tag is not reported here. If it is also among the
      // plain tags, the second pass can still set it, provided its object came with the clone or
      // the bundle.
      if (!tag.tagger_message_b64) continue;
      auto decoded = decode_base64(*tag.tagger_message_b64);
      if (!decoded || decoded->size() > kMaxTagObjectBytes) continue;
      const std::string object(decoded->begin(), decoded->end());
      // A tag object starts with the line "object " and the id of its target. Content that names
      // another target than the metadata is refused; without a line break the whole text is
      // compared.
      const std::string_view first_line = std::string_view(object).substr(0, object.find('\n'));
      if (first_line != "object " + tag.target_sha) {
        not_recreated.push_back(tag.name);
        continue;
      }
      // The target has to exist first, or the new ref would lead to a tag whose object is missing
      // from the repository.
      if (!probe_objects(ctx, {tag.target_sha}).front()) {
        not_recreated.push_back(tag.name);
        continue;
      }
      // The decoded bytes go in unchanged. An object id is the hash of the content, so the same
      // bytes give the tag its old id again.
      const GitRun hashed = git::run_git_long(local_command(ctx.destination, {"hash-object", "-t", "tag", "-w", "--stdin"}),
                                        object, kLocalGitLimit, ctx.cancel);
      if (!git_step_succeeded(hashed)) {
        not_recreated.push_back(tag.name);
        continue;
      }
      const std::string id = trimmed(lossy(hashed->stdout_bytes));
      // The id is pasted into an "update" line for git, so only a well-formed one may go on.
      if (!is_object_id(id) || !update_refs(ctx, {{ref, id}}).empty()) {
        not_recreated.push_back(tag.name);
        continue;
      }
      // Makes the second pass skip this tag, which may be listed among the plain tags as well.
      existing[ref] = id;
      ++annotated_made;
    }
    std::vector<BranchRef> kept;
    for (const auto& t : meta.tags)
      if (!existing.contains("refs/tags/" + t.name)) kept.push_back(t);
    std::vector<std::string> specs;
    for (const auto& t : kept) specs.push_back(t.sha);
    const auto answers = probe_objects(ctx, specs);
    std::vector<std::pair<std::string, std::string>> updates;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (!answers[i])
        not_recreated.push_back(kept[i].name);
      else
        updates.emplace_back("refs/tags/" + kept[i].name, kept[i].sha);
    }
    const auto failed = update_refs(ctx, updates);
    // update_refs returns full ref names, while this list holds bare tag names for display.
    for (auto& n : tag_ref_names(failed)) not_recreated.push_back(std::move(n));
    if (!meta.tags.empty() || !meta.annotated_tags.empty())
      push_step(ctx, "tags", not_recreated.empty(),
                fmt::format("{} tag(s) recreated, {} not available", annotated_made + updates.size() - failed.size(),
                            not_recreated.size()));
    if (!not_recreated.empty())
      ctx.incomplete_reasons.push_back(
          fmt::format("tag(s) not recreated (target not available): {}", join_names_for_display(not_recreated)));
    return true;
  }

  // False when the rebuild ended.
  bool checkout() {
    if (cancel_check()) return false;
    // There is nothing to check out, and the index is still empty, which is the base a staged diff
    // without any commit was made against.
    if (!meta.head) {
      worktree_at_head = true;
      return true;
    }
    const std::string& head = *meta.head;
    const std::string short_id = short_commit_id(head);
    const GitRun present = run_git_in_repo(ctx, {"cat-file", "-e", head + "^{commit}"});
    if (git_step_succeeded(present)) {
      progress(fmt::format("{}: checking out {}", shown_name(), short_id));
      // "-B" creates the branch or moves an existing one to the recorded commit, and "-f"
      // overwrites what differs. The closing "--" keeps the names before it from being read as
      // file paths.
      const GitRun run = meta.branch ? run_git_in_repo(ctx, {"checkout", "-f", "-B", *meta.branch, head, "--"})
                                     : run_git_in_repo(ctx, {"checkout", "-f", "--detach", head, "--"});
      if (!succeeded_or_end(run, "checkout", "checkout failed", true)) return false;
      push_step(ctx, "checkout", true,
                meta.branch ? fmt::format("on {} at {}", sanitize_for_terminal(*meta.branch), short_id)
                            : fmt::format("detached at {}", short_id));
      // The upstream is set only if its remote-tracking ref exists, which is not so after a plain
      // init that fetched nothing from the remote. A failure is worth a warning only when the plan
      // has a remote to use.
      if (meta.branch && meta.upstream) {
        bool set = git_step_succeeded(run_git_in_repo(ctx, {"rev-parse", "--verify", "-q", "refs/remotes/" + *meta.upstream}));
        if (set)
          set = git_step_succeeded(run_git_in_repo(ctx, {"branch", "--set-upstream-to=" + *meta.upstream, *meta.branch}));
        if (!set && plan.usable_remote_url)
          push_repo_warning(ctx, fmt::format("upstream {} could not be set", sanitize_for_terminal(*meta.upstream)));
      }
      worktree_at_head = true;
      return true;
    }
    // Only an answer of git says the commit is missing: a git that could not start or ran out of
    // time says nothing about it.
    const std::string why = !present             ? fmt::format("git could not look for it: {}", present.error())
                            : present->timed_out ? "git timed out looking for it"
                            : present->cancelled ? "cancelled while git looked for it"
                                                 : missing_reason();
    const std::string missing = fmt::format("commit {} is not available ({})", short_id, why);
    push_step(ctx, "checkout", false, missing);
    ctx.incomplete_reasons.push_back(missing);
    // The context may already show the recorded commit as checked out, so that claim is withdrawn
    // here.
    ctx.result.short_head.reset();
    worktree_at_head = false;
    // The clone was made without a checkout, so its own HEAD commit is written out as a base for
    // the captured files. The branch shown in the result then follows what HEAD really names; on a
    // detached HEAD the command prints nothing and the field is cleared.
    if (cloned) {
      (void)run_git_in_repo(ctx, {"reset", "--hard", "HEAD", "--"});
      auto current = git_output_in_repo(ctx, {"symbolic-ref", "--short", "-q", "HEAD"});
      std::string name = current ? trimmed(*current) : std::string();
      if (name.empty())
        ctx.result.branch.reset();
      else
        ctx.result.branch = std::move(name);
    }
    return true;
  }

  // The execute bits that the captured diffs record for the captured files: the unstaged diff's
  // mode lines describe the working tree, the staged diff's the index it otherwise matches.
  ModeChanges diff_exec_bits() const {
    // Limits the answer to captured files, as no other path is written by the overlay.
    std::unordered_set<std::string> captured;
    for (const auto& e : plan.files_entries)
      if (e.t == manifest::EntryKind::File) captured.insert(e.p);
    ModeChanges bits;
    // The staged bits go in first, so the unstaged diff wins where both name a path: executable in
    // the staged diff but not in the unstaged one ends as not executable.
    if (plan.staged_diff_path) bits = mode_changes_from_diff(*plan.staged_diff_path, captured);
    if (plan.unstaged_diff_path)
      for (auto& [path, exec] : mode_changes_from_diff(*plan.unstaged_diff_path, captured)) bits[path] = exec;
    return bits;
  }

  // Without a files folder in the plan nothing is done and no step is recorded.
  bool files() {
    if (cancel_check()) return false;
    if (!plan.files_dir) return true;
    std::size_t count = 0;
    for (const auto& e : plan.files_entries)
      if (e.t != manifest::EntryKind::Folder) ++count;
    progress(fmt::format("{}: restoring {} file(s)", shown_name(), count));
    // The overlay returns early and silently when cancelled. This method still records what was
    // written, and the check at the start of staging() ends the rebuild.
    OverlayReport report = overlay_repo_files(ctx.destination, *plan.files_dir, plan.files_entries,
                                              plan.skipped_entries, ctx.cancel, diff_exec_bits());
    ctx.result.files_overlaid = report.files_written + report.links_created;
    ctx.result.files_skipped = report.skipped;
    ctx.result.links_failed = report.links_not_created.size();
    links_not_created.insert(report.links_not_created.begin(), report.links_not_created.end());
    // Only skipped entries make this step a failed one; links that could not be created are
    // counted separately in links_failed.
    push_step(ctx, "files", report.skipped == 0,
              fmt::format("{} file(s), {} link(s) written, {} skipped", report.files_written, report.links_created,
                          report.skipped));
    for (auto& w : report.warnings) push_repo_warning(ctx, std::move(w));
    return true;
  }

  // The step counts as done even if some paths were refused. Those appear as warnings only.
  bool deletions() {
    if (cancel_check()) return false;
    if (meta.deleted.empty()) return true;
    DeletionReport report = remove_deleted_paths(ctx.destination, meta.deleted, ctx.cancel);
    ctx.result.deleted_removed = report.removed;
    push_step(ctx, "deleted", true, fmt::format("{} deleted file(s) removed", report.removed));
    for (auto& w : report.warnings) push_repo_warning(ctx, std::move(w));
    return true;
  }

  // Brings the index back, preferably from the staged diff, which keeps staged content apart from
  // later edits. If there is no such diff or it does not apply, the recorded paths are added from
  // the files on disk instead.
  bool staging() {
    if (cancel_check()) return false;
    const std::unordered_set<std::string> intent(meta.intent_to_add.begin(), meta.intent_to_add.end());
    std::vector<std::string> to_stage;
    // Paths marked as intent-to-add are handled by their own "add -N" run below, since a plain add
    // would stage their content too.
    for (const auto& p : meta.staged)
      if (!intent.contains(p) && !links_not_created.contains(p)) to_stage.push_back(p);

    StageCounters counters;
    bool diff_applied = false;
    if (worktree_at_head && plan.staged_diff_path) {
      // "--cached" changes the index alone, so the files just written stay untouched. The two "-c"
      // settings turn off line-ending conversion and its check for this run.
      const std::vector<std::string> options = {"-c", "core.autocrlf=false", "-c", "core.safecrlf=false", "apply",
                                                "--cached", "--binary", "--whitespace=nowarn"};
      const std::string diff = path_text(*plan.staged_diff_path);
      std::vector<std::string> check = options;
      check.emplace_back("--check");
      check.push_back(diff);
      std::vector<std::string> apply = options;
      apply.push_back(diff);
      // The check runs first so that a diff that does not fit is found before the index is
      // touched.
      if (git_step_succeeded(run_git_in_repo(ctx, check)) && git_step_succeeded(run_git_in_repo(ctx, apply))) {
        push_step_ok_text(ctx, "staged", "the staged changes were applied to the index");
        // Git gives no count of its own here, so the number of recorded paths is taken.
        counters.staged = to_stage.size();
        diff_applied = true;
      } else {
        push_repo_warning_text(ctx, "the staged diff could not be applied; the recorded paths are staged from the files instead");
      }
    }

    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> groups;
    if (!diff_applied) {
      std::unordered_set<std::string> captured;
      for (const auto& e : plan.files_entries) captured.insert(e.p);
      std::vector<std::string> split_lost;
      // A captured path that was also staged may have had other content in the index than on disk.
      // Adding the file puts the disk content in both places, so that difference is gone and the
      // user is told.
      for (const auto& p : to_stage)
        if (captured.contains(p)) split_lost.push_back(p);
      if (!split_lost.empty())
        push_repo_warning(ctx, fmt::format("index/worktree split lost for {} path(s){}", split_lost.size(),
                                           plan.files_secret ? std::string()
                                                             : fmt::format(" ({})", join_names_for_display(split_lost))));
      // With "-A" a recorded path that no longer exists on disk is staged as a deletion, which a
      // staged removal needs.
      groups.push_back({{"add", "-A", "--"}, to_stage});
    }
    // Runs whether or not the diff was applied. Links that could not be created are left out, as
    // there is no file to announce.
    groups.push_back({{"add", "-N", "--"}, names_not_in_set(meta.intent_to_add, links_not_created)});

    for (const auto& [base, paths] : groups) {
      std::vector<std::string> batch;
      std::size_t total = 0;
      for (const auto& p : paths) {
        if (is_cancelled(ctx.cancel)) break;
        // The sum includes one separator for each path. If the very first path is over the limit
        // on its own, the batch is still empty, the call returns at once and the path goes out in
        // a batch by itself.
        if (batch.size() >= kStageBatchPaths || total + p.size() > kStageBatchChars) {
          stage_path_batch(ctx, base, batch, counters);
          total = 0;
        }
        batch.push_back(p);
        total += p.size() + 1;
      }
      // Sends the remainder that did not fill a batch; with no paths at all it does nothing.
      stage_path_batch(ctx, base, batch, counters);
    }

    // Needed only after staging from the files, because an applied diff carries its own mode
    // changes into the index.
    if (!diff_applied && !to_stage.empty() && worktree_at_head) restore_exec_bits(ctx, plan, to_stage);

    ctx.result.paths_staged = counters.staged;
    const std::string summary = fmt::format("{} path(s) staged, {} could not be staged", counters.staged, counters.failed);
    // An applied diff has already added its "staged" step, so a second one follows only if an
    // intent-to-add path failed. With four paths from the diff and two such paths, one of them
    // refused, it reads "5 path(s) staged, 1 could not be staged".
    if (diff_applied) {
      if (counters.failed > 0) push_step(ctx, "staged", false, summary);
    } else if (counters.staged + counters.failed > 0) {
      push_step(ctx, "staged", counters.failed == 0, summary);
    }
    return true;
  }

  // Compares a git setting on this system with the recorded one, ignoring outer spaces and ASCII
  // case, so "Input" and "input" are equal. It only warns and changes no setting.
  void line_ending_warning(std::string_view key, const std::optional<std::string>& recorded, bool warn_when_unset) {
    // "config --get" fails for a key that is not set, which leaves the value here empty, just like
    // a blank one.
    auto here_raw = git_output_in_repo(ctx, {"config", "--get", std::string(key)});
    std::optional<std::string> here;
    if (here_raw) {
      std::string t = trimmed(*here_raw);
      if (!t.empty()) here = text::ascii_lowercase(t);
    }
    auto warn = [&](std::string_view shown) {
      push_repo_warning(ctx, fmt::format("{} here differs from the original ({}), files may show as modified (line endings)",
                                         key, shown));
    };
    if (!recorded) {
      // An unset core.autocrlf behaves as "false", so that value here is no difference. For
      // core.eol the caller turns this case off.
      if (warn_when_unset && here && *here != "false") warn("unset");
      return;
    }
    const std::string rec = trimmed(*recorded);
    // A recorded value must be matched here, and a setting that is absent here counts as
    // different. A recorded but blank value is the reverse: any value set here gives the warning.
    if (!rec.empty()) {
      if (!here || *here != text::ascii_lowercase(rec)) warn(sanitize_for_terminal(*recorded));
    } else if (here) {
      warn(sanitize_for_terminal(*recorded));
    }
  }

  // Has to come last, because the closing warning depends on the file steps already recorded in
  // the result.
  bool settings() {
    if (cancel_check()) return false;
    line_ending_warning("core.autocrlf", meta.config.autocrlf, true);
    line_ending_warning("core.eol", meta.config.eol, false);
    for (auto& w : repo_capture_warnings(meta)) push_repo_warning(ctx, std::move(w));
    if (has_failed_file_step(ctx.result)) push_repo_warning_text(ctx, "some files could not be restored (see the warnings)");
    return true;
  }
};

}  // namespace

GitRun run_git_in_repo_with_input(const RebuildContext& ctx, const std::vector<std::string>& args,
                                  std::optional<std::string_view> input) {
  git::GitCommand cmd = local_command(ctx.destination, args);
  // Git then takes each path as a plain name. Without it a file called "*.txt" would match every
  // text file, and a name beginning with a colon could be read as pathspec syntax.
  cmd.env.emplace_back("GIT_LITERAL_PATHSPECS", "1");
  return git::run_git_long(std::move(cmd), input, kLocalGitLimit, ctx.cancel);
}

// The outcome is set here only when the rebuild is cut short; after a full run it is left as the
// caller had it. Objects must arrive before refs and refs before the checkout, and the index is
// restored last because its fallback reads the files on disk.
void rebuild_repository(RebuildContext& ctx, const RepoPlan& plan, const RepoMeta& meta,
                        std::optional<std::chrono::nanoseconds> clone_limit, const fs::Path& target) {
  Sequence s(ctx, plan, meta);
  // A plan to clone without a usable URL falls back to init, which also guarantees the URL that
  // clone() dereferences.
  bool need_init = plan.method != RepoMethod::Clone || !plan.usable_remote_url;
  if (!need_init) {
    switch (s.clone(target, clone_limit)) {
      case Sequence::Next::Stop: return;
      case Sequence::Next::InitInstead: need_init = true; break;
      case Sequence::Next::Continue: break;
    }
  }
  if (need_init && !s.init(target)) return;
  if (s.cancel_check()) return;
  // Comes before the bundle step, which may set the same reason itself.
  s.missing_commits_reason();
  s.unborn_head();
  s.bundle();
  if (s.cancel_check()) return;
  s.branches();
  if (!s.tags()) return;
  if (!s.checkout()) return;
  // Deleted files go first: a tracked file replaced by a folder of untracked files must be out of
  // the way before the overlay writes into that folder.
  if (!s.deletions()) return;
  if (!s.files()) return;
  if (!s.staging()) return;
  // The return value is not needed, as no step follows; a cancel seen in there still sets the
  // outcome.
  s.settings();
}

}  // namespace carrivo::repo

/*
 * Works out which staged paths should be executable and sets that in the index with git
 * update-index. restore_exec_bits takes its answer from one of two sources: the captured staged
 * diff, read through LineReader and StagedDiffModes, or, when the plan has no diff, the recorded
 * file modes compared with git ls-tree on HEAD. Both end in a map from path to flag, which is then
 * applied path by path. A diff can set or clear the flag, while recorded modes can only set it.
 */
#include "core/repo/restore/exec_bits.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/git/output_text.hpp"
#include "core/repo/restore/rebuild.hpp"
#include "core/repo/restore/repo_plans.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::repo {
namespace {

namespace fs = platform::fs;

// Bounds the paths passed to one ls-tree run: 250 records take runs of 100, 100 and 50.
constexpr std::size_t kLsTreeBatch = 100;

// The "+" is dropped by hand because from_chars does not accept one. The whole text must be octal
// and fit 64 bits, so "+100755" parses, while "+", "9" and "100755x" give nothing.
std::optional<std::uint64_t> parse_octal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 8);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads the diff line by line through a small buffer; the file is never held whole.
class LineReader {
 public:
  explicit LineReader(fs::File& f) : file_(f), buffer_(8192) {}
  // False at the end or on a read error. `too_long` marks a line over the limit (its text dropped).
  bool next(std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    // Remembers that this call has seen bytes, so that a last line without a line feed is still
    // returned before the next call reports the end.
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        auto n = file_.read(buffer_);
        if (!n || *n == 0) return any;
        pos_ = 0;
        len_ = *n;
      }
      any = true;
      const auto* begin = buffer_.data() + pos_;
      const auto* end = buffer_.data() + len_;
      const auto* nl = std::find(begin, end, static_cast<std::uint8_t>('\n'));
      const std::size_t take = static_cast<std::size_t>(nl - begin);
      if (!too_long) {
        // The length is checked over the whole line, not per buffer fill. Once it passes the
        // limit, later pieces are only skipped up to the line feed; exactly 4096 bytes still pass.
        if (line.size() + take > StagedDiffModes::kMaxLine) {
          too_long = true;
          line.clear();
        } else {
          line.append(reinterpret_cast<const char*>(begin), take);
        }
      }
      pos_ += take;
      if (nl != end) {
        ++pos_;
        return true;
      }
    }
  }

 private:
  fs::File& file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace

// Keeps the path of the latest header, and the mode lines after it apply to that path. Content
// lines of a diff start with a space, "+" or "-", so they cannot pass for a header or a mode line.
void StagedDiffModes::line(std::string_view raw) {
  if (raw.size() > kMaxLine) return;
  const std::string decoded = text::to_valid_utf8(raw);
  const std::string_view l = decoded;
  if (l.starts_with("diff --git a/")) {
    // Only "a/P b/P" with the same P both sides: a rename or a quoted name gives no current path.
    const std::string_view rest = l.substr(13);
    // Cleared before the new header is examined, or the modes of a rename would go to the file
    // before it.
    current_.reset();
    if (rest.size() >= 3 && (rest.size() - 3) % 2 == 0) {
      // The rest is P, " b/" and P again, so its length fixes the split even if P itself contains
      // " b/". "run.sh b/run.sh" has 15 characters, which gives n = 6.
      const std::size_t n = (rest.size() - 3) / 2;
      if (rest.substr(n, 3) == " b/" && rest.substr(0, n) == rest.substr(n + 3)) current_ = std::string(rest.substr(0, n));
    }
    return;
  }
  std::string_view mode;
  if (l.starts_with("new mode "))
    mode = l.substr(9);
  else if (l.starts_with("new file mode "))
    mode = l.substr(14);
  else
    return;
  if (!current_) return;
  mode = text::trim_unicode_space(mode);
  if (mode.empty()) return;
  // 100755 & 0111 is not zero and gives true; 100644 gives false, which is kept as a wish to clear
  // the flag. A later mode line for the same path wins.
  if (auto v = parse_octal(mode)) changes_[*current_] = (*v & 0111) != 0;
}

// Hands over the collected map, so call it once, after the last line.
ModeChanges StagedDiffModes::take(const std::unordered_set<std::string>& set) {
  ModeChanges out = std::move(changes_);
  for (auto it = out.begin(); it != out.end();) it = set.contains(it->first) ? std::next(it) : out.erase(it);
  return out;
}

ModeChanges mode_changes_from_diff(const fs::Path& diff, const std::unordered_set<std::string>& set) {
  StagedDiffModes modes;
  auto file = fs::File::open(diff, fs::OpenMode::ReadNoFollow);
  if (!file) return {};
  LineReader reader(*file);
  std::string raw;
  bool too_long = false;
  while (reader.next(raw, too_long))
    if (!too_long) modes.line(raw);
  return modes.take(set);
}

std::vector<std::pair<std::string, bool>> names_in_set(const std::vector<manifest::Entry>& entries,
                                                       const std::unordered_set<std::string>& set) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& e : entries)
    if (e.t == manifest::EntryKind::File && e.mode && set.contains(e.p)) out.emplace_back(e.p, (*e.mode & 0111) != 0);
  return out;
}

void restore_exec_bits(RebuildContext& ctx, const RepoPlan& plan, const std::vector<std::string>& staged_paths) {
  const std::unordered_set<std::string> set(staged_paths.begin(), staged_paths.end());
  ModeChanges changes;
  // A plan with a diff relies on it alone: if it cannot be read or names no modes, the recorded
  // modes are not tried.
  if (plan.staged_diff_path) {
    changes = mode_changes_from_diff(*plan.staged_diff_path, set);
  } else {
    const auto records = names_in_set(plan.files_entries, set);
    for (std::size_t start = 0; start < records.size(); start += kLsTreeBatch) {
      const std::size_t end = std::min(records.size(), start + kLsTreeBatch);
      std::vector<std::string> args = {"ls-tree", "HEAD", "--"};
      for (std::size_t i = start; i < end; ++i) args.push_back(records[i].first);
      const GitRun run = run_git_in_repo_with_input(ctx, args);
      // A failed run costs only its own batch, whose paths then get no change.
      if (!run) continue;
      const std::string out = text::to_valid_utf8(run->stdout_bytes);
      for (std::string_view line : git::split_lines(out)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        const std::string_view description = line.substr(0, tab);
        const std::string_view path = line.substr(tab + 1);
        const bool head_exec = description.size() >= 6 && description.starts_with("100755");
        for (std::size_t i = start; i < end; ++i) {
          if (records[i].first != path) continue;
          // A recorded mode without execute bits says nothing: Windows records every file so.
          if (records[i].second && !head_exec && description.starts_with("100")) changes[records[i].first] = true;
          break;
        }
      }
    }
  }
  if (changes.empty()) return;
  std::uint64_t staged = 0;
  std::vector<std::string> failures;
  for (const auto& [path, exec] : changes) {
    // One git run per path, so that a path git refuses does not hold back the others and can be
    // named.
    if (git_step_succeeded(run_git_in_repo_with_input(ctx, {"update-index", exec ? "--chmod=+x" : "--chmod=-x", "--", path})))
      ++staged;
    else
      failures.push_back(path);
  }
  push_step(ctx, "modes", failures.empty(), fmt::format("{} mode change(s) staged, {} not staged", staged, failures.size()));
  if (!failures.empty())
    push_repo_warning(ctx, fmt::format("mode change not staged for {} path(s){}", failures.size(),
                                       plan.files_secret ? std::string()
                                                         : fmt::format(": {}", join_names_for_display(failures))));
}

}  // namespace carrivo::repo

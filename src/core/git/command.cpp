#include "core/git/command.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/git/runner.hpp"

namespace carrivo::git {

namespace fs = platform::fs;

namespace {

// What could point git at another repository, work tree, index, object store, namespace, shallow or
// graft file, inject configuration, or name a program for git to run.
constexpr const char* kRemovedVariables[] = {
    "GIT_DIR",          "GIT_WORK_TREE",        "GIT_INDEX_FILE",  "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",         "GIT_CONFIG",      "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT", "GIT_CEILING_DIRECTORIES", "GIT_NAMESPACE", "GIT_COMMON_DIR",
    "GIT_PREFIX",       "GIT_SHALLOW_FILE",     "GIT_REPLACE_REF_BASE", "GIT_GRAFT_FILE",
    "GIT_ASKPASS",      "GIT_SSH",              "GIT_SSH_COMMAND", "GIT_EXTERNAL_DIFF",
    "GIT_PAGER",
};

// The folder as a cache key: a trailing separator must not make a second entry.
std::string cache_key(const fs::Path& folder) {
  std::string s = fs::path_to_utf8(folder);
  auto is_sep = [](char c) { return c == '/' || static_cast<char>(fs::Path::preferred_separator) == c; };
  while (s.size() > 1 && is_sep(s.back())) s.pop_back();
  return s;
}

struct FilterCache {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> names;
};

FilterCache& filter_cache() {
  static FilterCache cache;
  return cache;
}

}  // namespace

GitCommand git_command() {
  GitCommand c;
  c.argv = {"git"};
  c.search_path = true;
  for (const char* name : kRemovedVariables) c.env.emplace_back(name, std::nullopt);
  c.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  c.env.emplace_back("GIT_NO_LAZY_FETCH", "1");
  c.env.emplace_back("LC_ALL", "C");
  c.env.emplace_back("LANG", "C");
  c.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  return c;
}

GitCommand safe_git_command(const fs::Path& folder, const std::vector<ConfigPair>& extra) {
  GitCommand c = git_command();
  c.argv.push_back("-C");
  c.argv.push_back(fs::path_to_utf8(folder));
  // Hooks are looked up in the null device. The plain word NUL would be a folder inside the work
  // tree outside Windows, and a tracked folder of that name would then run its hooks.
  const std::string settings[] = {
      "core.fsmonitor=false",
      fmt::format("core.hooksPath={}", platform::process::null_device()),
      "core.sshCommand=false",
      "core.pager=cat",
      "core.askPass=",
      "protocol.ext.allow=never",
      "diff.external=",
      // A log of signed commits (the stash list is one) would verify each signature with the
      // program the repository names; an empty program name cannot be started.
      "log.showSignature=false",
      "gpg.program=",
      "gpg.openpgp.program=",
      "gpg.ssh.program=",
      "gpg.x509.program=",
  };
  for (const auto& s : settings) {
    c.argv.push_back("-c");
    c.argv.push_back(s);
  }
  std::vector<std::string> filters = repo_filter_names(folder);
  if (std::find(filters.begin(), filters.end(), "lfs") == filters.end()) filters.push_back("lfs");
  std::vector<ConfigPair> pairs;
  for (const auto& name : filters) {
    pairs.emplace_back(fmt::format("filter.{}.clean", name), "");
    pairs.emplace_back(fmt::format("filter.{}.smudge", name), "");
    pairs.emplace_back(fmt::format("filter.{}.process", name), "");
    pairs.emplace_back(fmt::format("filter.{}.required", name), "false");
  }
  pairs.insert(pairs.end(), extra.begin(), extra.end());
  c.env.emplace_back("GIT_CONFIG_COUNT", std::to_string(pairs.size()));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    c.env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), pairs[i].first);
    c.env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), pairs[i].second);
  }
  return c;
}

std::vector<std::string> repo_filter_names(const fs::Path& folder) {
  FilterCache& cache = filter_cache();
  const std::string key = cache_key(folder);
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.names.find(key); it != cache.names.end()) return it->second;
  }
  GitCommand c = git_command();
  for (const char* a : {"-C"}) c.argv.push_back(a);
  c.argv.push_back(fs::path_to_utf8(folder));
  for (const char* a : {"config", "--name-only", "--get-regexp", "^filter\\."}) c.argv.push_back(a);
  std::vector<std::string> names;
  if (auto out = run_git_short(std::move(c))) {
    std::string_view text = *out;
    while (!text.empty()) {
      const std::size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.starts_with("filter.")) continue;
      std::string_view rest = line.substr(7);
      const std::size_t dot = rest.rfind('.');
      if (dot == std::string_view::npos || dot == 0) continue;
      std::string name(rest.substr(0, dot));
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  std::lock_guard lock(cache.mutex);
  cache.names[key] = names;
  return names;
}

bool is_git_available() {
  static const bool available = [] {
    GitCommand c = git_command();
    c.argv.push_back("--version");
    return run_git_short(std::move(c)).has_value();
  }();
  return available;
}

}  // namespace carrivo::git

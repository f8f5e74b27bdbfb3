/*
 * Splits path text into components by Windows or POSIX rules, joins components back into text, and
 * answers questions about a path or a single name. It works on the characters alone and never asks
 * the file system. split_path takes off a Windows prefix first, because the prefix decides which
 * characters separate the rest and whether a root is implied. PathBuilder goes the other way and
 * remembers where each part began, so that the last name can be taken off again.
 */
#include "core/paths/components.hpp"

#include <algorithm>

#include "core/text/text.hpp"

#include <optional>

namespace carrivo::paths {

namespace {

bool is_win_sep(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The next component up to a separator, and what follows that separator.
std::pair<std::string_view, std::string_view> next_part(std::string_view s, bool verbatim) {
  std::size_t i = 0;
  while (i < s.size() && !(verbatim ? s[i] == '\\' : is_win_sep(s[i]))) ++i;
  // A missing separator and a trailing one both leave an empty remainder, so callers see an empty
  // share in either case.
  if (i == s.size()) return {s, {}};
  return {s.substr(0, i), s.substr(i + 1)};
}

// Recognises a leading Windows prefix; its `text` spans exactly the prefix bytes.
std::optional<Component> windows_prefix(std::string_view path) {
  Component c;
  c.kind = ComponentKind::Prefix;
  if (path.size() >= 2 && is_win_sep(path[0]) && is_win_sep(path[1])) {
    const std::string_view head = path.substr(0, 8);
    // The verbatim form needs real backslashes: a '/' within the first 8 bytes, the length of
    // \\?\UNC\, rules it out. //?/x is therefore read as share x on server "?".
    const bool verbatim =
        path.size() >= 4 && path[2] == '?' && is_win_sep(path[3]) && head.find('/') == std::string_view::npos;
    if (verbatim) {
      const std::string_view rest = path.substr(4);
      // Tested before the general verbatim case, which would otherwise take "UNC" as the whole
      // name and leave server and share as ordinary components.
      if (rest.starts_with("UNC\\")) {
        auto [server, after] = next_part(rest.substr(4), true);
        auto [share, unused] = next_part(after, true);
        c.prefix = PrefixKind::VerbatimUnc;
        c.server = server;
        c.share = share;
        // For \\?\UNC\srv\share this is 8 + 3 + 1 + 5 = 17 bytes. Without a share, the separator
        // after the server stays outside the prefix.
        c.text = path.substr(0, 8 + server.size() + (share.empty() ? 0 : 1 + share.size()));
        return c;
      }
      // The colon must end the path or be followed by a backslash; \\?\C:x falls through and
      // becomes a Verbatim prefix named C:x.
      if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' &&
          (rest.size() == 2 || rest[2] == '\\')) {
        c.prefix = PrefixKind::VerbatimDrive;
        c.drive = rest[0];
        c.text = path.substr(0, 6);
        return c;
      }
      auto [name, unused] = next_part(rest, true);
      c.prefix = PrefixKind::Verbatim;
      c.text = path.substr(0, 4 + name.size());
      return c;
    }
    if (path.size() >= 4 && path[2] == '.' && is_win_sep(path[3])) {
      auto [name, unused] = next_part(path.substr(4), false);
      c.prefix = PrefixKind::Device;
      c.text = path.substr(0, 4 + name.size());
      return c;
    }
    auto [server, after] = next_part(path.substr(2), false);
    auto [share, unused] = next_part(after, false);
    // Two separators alone do not make a share. \\srv has no prefix, and split_path then gives a
    // root and the name srv.
    if (server.empty() || share.empty()) return std::nullopt;
    c.prefix = PrefixKind::Unc;
    c.server = server;
    c.share = share;
    c.text = path.substr(0, 2 + server.size() + 1 + share.size());
    return c;
  }
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    c.prefix = PrefixKind::Drive;
    c.drive = path[0];
    c.text = path.substr(0, 2);
    return c;
  }
  return std::nullopt;
}

Component simple(ComponentKind k, std::string_view text) {
  Component c;
  c.kind = k;
  c.text = text;
  return c;
}

}  // namespace

bool is_verbatim(PrefixKind k) {
  return k == PrefixKind::Verbatim || k == PrefixKind::VerbatimDrive || k == PrefixKind::VerbatimUnc;
}

std::vector<Component> split_path(std::string_view path, PathStyle style) {
  std::vector<Component> out;
  const bool win = style == PathStyle::Windows;
  PrefixKind prefix = PrefixKind::None;
  std::string_view rest = path;
  if (win) {
    if (auto p = windows_prefix(path)) {
      prefix = p->prefix;
      out.push_back(*p);
      rest = path.substr(p->text.size());
    }
  }
  const bool verbatim = is_verbatim(prefix);
  // After a verbatim prefix '/' is an ordinary character, so a\b/c holds two names there and three
  // elsewhere on Windows.
  auto is_sep = [&](char c) { return win ? (verbatim ? c == '\\' : is_win_sep(c)) : c == '/'; };

  const bool physical_root = !rest.empty() && is_sep(rest.front());
  // A share or device is rooted even with nothing after it: \\srv\share gives the prefix and a
  // Root with empty text.
  const bool implied_root = prefix == PrefixKind::Unc || prefix == PrefixKind::Device;
  if (physical_root) {
    out.push_back(simple(ComponentKind::Root, rest.substr(0, 1)));
  } else if (implied_root) {
    out.push_back(simple(ComponentKind::Root, {}));
  }
  const bool has_root = physical_root || implied_root || verbatim;
  std::size_t i = 0;
  // A leading "." is kept only where the path has neither prefix nor root: ./a gives CurDir and a,
  // while a/./b gives just a and b.
  if (prefix == PrefixKind::None && !has_root && !rest.empty() && rest[0] == '.' &&
      (rest.size() == 1 || is_sep(rest[1]))) {
    out.push_back(simple(ComponentKind::CurDir, rest.substr(0, 1)));
    i = 1;
  }
  while (i < rest.size()) {
    while (i < rest.size() && is_sep(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !is_sep(rest[i])) ++i;
    const std::string_view part = rest.substr(start, i - start);
    // Reached when the path ends in separators; a//b/ gives a and b with no empty name.
    if (part.empty()) continue;
    if (part == ".") {
      if (verbatim) out.push_back(simple(ComponentKind::CurDir, part));
    } else if (part == "..") {
      // Kept and not resolved against the name before it, so a/../b stays three components.
      out.push_back(simple(ComponentKind::ParentDir, part));
    } else {
      out.push_back(simple(ComponentKind::Name, part));
    }
  }
  return out;
}

bool is_absolute(std::string_view path, PathStyle style) {
  if (style == PathStyle::Posix) return !path.empty() && path.front() == '/';
  const auto comps = split_path(path, style);
  // On Windows a root alone is not enough: \x still depends on the current drive.
  if (comps.empty() || comps[0].kind != ComponentKind::Prefix) return false;
  if (comps[0].prefix != PrefixKind::Drive) return true;
  // C:\x is absolute, but C:x is relative to the current folder of that drive.
  return comps.size() > 1 && comps[1].kind == ComponentKind::Root;
}

void PathBuilder::push(const Component& c) {
  switch (c.kind) {
    case ComponentKind::Prefix:
      push_prefix(c.text, c.prefix);
      break;
    case ComponentKind::Root:
      push_root();
      break;
    // CurDir and ParentDir are stored as Name parts as well, so pop_name takes off a pushed ".."
    // like any other name.
    default:
      push_name(c.text);
      break;
  }
}

void PathBuilder::push_prefix(std::string_view text, PrefixKind kind) {
  parts_.push_back({ComponentKind::Prefix, kind, text_.size()});
  text_.append(text);
}

void PathBuilder::push_root() {
  parts_.push_back({ComponentKind::Root, PrefixKind::None, text_.size()});
  const char sep = style_ == PathStyle::Windows ? '\\' : '/';
  if (text_.empty() || text_.back() != sep) text_ += sep;
}

void PathBuilder::push_name(std::string_view name) {
  const std::size_t start = text_.size();
  // No separator goes between a bare drive and a name: C: followed by x must stay C:x, since C:\x
  // is a different path.
  const bool bare_drive =
      parts_.size() == 1 && parts_[0].kind == ComponentKind::Prefix && parts_[0].prefix == PrefixKind::Drive;
  const bool ends_in_sep =
      !text_.empty() && (style_ == PathStyle::Windows ? is_win_sep(text_.back()) : text_.back() == '/');
  if (!text_.empty() && !ends_in_sep && !bare_drive) text_ += style_ == PathStyle::Windows ? '\\' : '/';
  text_.append(name);
  parts_.push_back({ComponentKind::Name, PrefixKind::None, start});
}

bool PathBuilder::pop_name() {
  if (parts_.empty() || parts_.back().kind != ComponentKind::Name) return false;
  // The start was noted before the separator was added, so both go together: a/b is cut at 1 and
  // leaves a.
  text_.resize(parts_.back().start);
  parts_.pop_back();
  return true;
}

std::string join_components(std::span<const Component> comps, PathStyle style) {
  PathBuilder b(style);
  for (const Component& c : comps) b.push(c);
  return b.text();
}

bool is_git_dir_spelling(std::string_view component) {
  // Windows drops trailing dots and spaces from names, so ".git. " would open .git there. A name
  // made up of nothing else is left empty and is no match.
  std::string_view kept = component;
  while (!kept.empty() && (kept.back() == '.' || kept.back() == ' ')) kept.remove_suffix(1);
  if (kept.empty()) return false;
  const std::string lower = text::ascii_lowercase(kept);
  if (lower == ".git") return true;
  // Covers short 8.3 names such as GIT~1. The length test is needed because all_of is true for an
  // empty range, which would let "git~" match.
  if (!lower.starts_with("git~") || lower.size() == 4) return false;
  return std::all_of(lower.begin() + 4, lower.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace carrivo::paths

// Taking path texts apart and putting them together again, by the Windows path grammar (drive,
// UNC, device and verbatim prefixes, '\' and '/' separators) or the POSIX one. Pure text code, so
// that the Windows rules are exercised on every OS; the native style is the one the program's own
// paths use.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace carrivo::paths {

enum class PathStyle { Windows, Posix };

inline constexpr PathStyle kNativeStyle =
    std::filesystem::path::preferred_separator == '\\' ? PathStyle::Windows : PathStyle::Posix;

enum class ComponentKind { Prefix, Root, CurDir, ParentDir, Name };

enum class PrefixKind {
  None,
  Drive,          // C:
  Unc,            // \\server\share
  Device,         // \\.\NAME
  Verbatim,       // \\?\anything
  VerbatimDrive,  // \\?\C:
  VerbatimUnc,    // \\?\UNC\server\share
};

struct Component {
  ComponentKind kind = ComponentKind::Name;
  std::string_view text;  // as written in the input (the whole prefix for a prefix)
  PrefixKind prefix = PrefixKind::None;
  std::string_view server, share;  // UNC and verbatim UNC prefixes
  char drive = 0;                  // drive and verbatim drive prefixes
};

// The components in order: an optional prefix, an optional root, then names, "." and "..".
// Repeated separators collapse; "." is dropped except at the very start (and kept in verbatim
// paths, which also take only '\' as separator). The views point into `path`.
std::vector<Component> split_path(std::string_view path, PathStyle style);

bool is_verbatim(PrefixKind k);

// Absolute by the style's rules: POSIX, a leading '/'; Windows, a prefix with a root (a drive
// letter needs a separator after it; UNC, device and verbatim prefixes carry one).
bool is_absolute(std::string_view path, PathStyle style);

// Builds a path text component by component with the join rule of the style: the root follows
// the prefix directly, a name follows a root or a bare drive prefix directly, and a separator
// comes before every other name.
class PathBuilder {
 public:
  explicit PathBuilder(PathStyle style) : style_(style) {}

  void push(const Component& c);  // as written (a prefix keeps its spelling)
  void push_prefix(std::string_view text, PrefixKind kind);
  void push_root();
  void push_name(std::string_view name);  // also "." and ".." when they are to be kept
  // Removes the last component when it is a name; false (and nothing removed) otherwise.
  bool pop_name();
  bool empty() const { return parts_.empty(); }
  const std::string& text() const { return text_; }

 private:
  struct Part {
    ComponentKind kind;
    PrefixKind prefix;
    std::size_t start;
  };
  PathStyle style_;
  std::string text_;
  std::vector<Part> parts_;
};

// The components put together again, each as written.
std::string join_components(std::span<const Component> comps, PathStyle style);

// ".git" or its short form "git~N", in any letter case and with trailing dots and spaces: the names
// that open a repository's own folder on some file system. The rebuild refuses them as folder names
// and the restore as item names, so the rule lives here, below both.
bool is_git_dir_spelling(std::string_view component);

}  // namespace carrivo::paths

/*
 * Turns the typed restore folder into an absolute path free of dots: resolve_target asks the
 * system for the full path, then clean_target_text rebuilds its text component by component.
 */
#include "cli/restore/target.hpp"

#include <vector>

namespace carrivo::cli::restore_cmd {

std::string clean_target_text(std::string_view path, paths::PathStyle style) {
  using paths::ComponentKind;
  paths::PathBuilder b(style);
  // What was pushed, to tell a plain name from a kept ".." and from a prefix or root.
  std::vector<ComponentKind> pushed;
  for (const paths::Component& c : paths::split_path(path, style)) {
    switch (c.kind) {
      case ComponentKind::CurDir:
        break;
      case ComponentKind::ParentDir:
        // In "a/../../x" the first ".." removes "a", the second finds nothing pushed and is kept,
        // giving "../x". After a prefix or root neither branch runs, so "/../x" becomes "/x".
        if (!pushed.empty() && pushed.back() == ComponentKind::Name) {
          b.pop_name();
          pushed.pop_back();
        } else if (pushed.empty() || pushed.back() == ComponentKind::ParentDir) {
          b.push_name("..");
          pushed.push_back(ComponentKind::ParentDir);
        }
        break;
      case ComponentKind::Prefix:
      case ComponentKind::Root:
      case ComponentKind::Name:
        b.push(c);
        pushed.push_back(c.kind);
        break;
    }
  }
  return b.text();
}

platform::fs::Path resolve_target(const platform::fs::Path& given) {
  namespace fs = platform::fs;
  fs::Path absolute = given;
  // A failure here is not reported, so the result may then still be relative.
  if (auto full = fs::full_path(given)) absolute = std::move(*full);
  return fs::path_from_utf8(clean_target_text(fs::path_to_utf8(absolute), paths::kNativeStyle));
}

}  // namespace carrivo::cli::restore_cmd

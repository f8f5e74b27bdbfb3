// Test fixture: a staged backup laid out by hand (a staging folder with one folder per item and the
// manifest that describes it) and a target folder next to it, in a temporary folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/restore/stage/stage_backup.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::restore::testing {

class StagedFixture {
 public:
  using Path = platform::fs::Path;

  StagedFixture() : tree_("restore") {
    tree_.dir("stage");
    staged.folder = tree_.path("stage");
  }

  // A new item i<n>; entries are added to the returned index.
  std::size_t item(std::string name, bool secret = false, std::string kind = "folder") {
    manifest::Item it;
    it.id = "i" + std::to_string(staged.manifest.items.size());
    it.name = std::move(name);
    it.kind = std::move(kind);
    it.secret = secret;
    staged.manifest.items.push_back(std::move(it));
    tree_.dir("stage/" + staged.manifest.items.back().id);
    return staged.manifest.items.size() - 1;
  }

  // A staged file and its entry; `stage_it` false leaves the file out of the staging folder.
  void file(std::size_t item, std::string path, std::string_view content, std::optional<std::uint32_t> mode = {},
            std::optional<std::int64_t> mtime = {}, bool stage_it = true) {
    auto& it = staged.manifest.items[item];
    if (stage_it) tree_.file("stage/" + it.id + "/" + path, content);
    manifest::Entry e;
    e.t = manifest::EntryKind::File;
    e.p = std::move(path);
    e.size = content.size();
    e.mode = mode;
    e.mtime = mtime;
    it.entries.push_back(std::move(e));
  }
  void folder(std::size_t item, std::string path) {
    auto& it = staged.manifest.items[item];
    tree_.dir("stage/" + it.id + "/" + path);
    manifest::Entry e;
    e.t = manifest::EntryKind::Folder;
    e.p = std::move(path);
    e.mode = 0755;
    it.entries.push_back(std::move(e));
  }
  void link(std::size_t item, std::string path, std::string target) {
    manifest::Entry e;
    e.t = manifest::EntryKind::Link;
    e.p = std::move(path);
    e.target = std::move(target);
    staged.manifest.items[item].entries.push_back(std::move(e));
  }
  // An entry without anything in the staging folder (names that cannot be staged here).
  void entry_only(std::size_t item, std::string path, manifest::EntryKind kind = manifest::EntryKind::File) {
    manifest::Entry e;
    e.t = kind;
    e.p = std::move(path);
    e.size = 0;
    staged.manifest.items[item].entries.push_back(std::move(e));
  }

  const carrivo::testing::TempTree& tree() const { return tree_; }
  Path target() const { return tree_.path("target"); }
  Path path(std::string_view rel) const { return tree_.path(rel); }
  std::string text(std::string_view rel) const { return tree_.text(rel); }

  stage::StagedBackup staged;

 private:
  carrivo::testing::TempTree tree_;
};

}  // namespace carrivo::restore::testing

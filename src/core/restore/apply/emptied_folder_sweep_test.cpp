#include "core/restore/apply/emptied_folder_sweep.hpp"

#include <gtest/gtest.h>

#include "support/temp_tree.hpp"

namespace carrivo::restore::apply {
namespace {

namespace fs = platform::fs;

TEST(EmptiedFolderSweep, RemovesEmptiedFoldersUpToTheTopAndNothingElse) {
  carrivo::testing::TempTree t("sweep");
  for (const char* d : {"stage/i0/a/b/c", "stage/i0/full/sub", "stage/i1/x", "outside/y"}) t.dir(d);
  t.file("stage/i0/full/kept.txt", "k");
  t.file("stage/i1/x/kept.txt", "k");
  {
    EmptiedFolderSweep sweep;
    // A chain of empty folders goes up to and including the top; the folder above it stays.
    sweep.offer(t.path("stage/i0/a/b/c"), t.path("stage/i0/a"));
    // A folder that holds a file stays, and so does everything above it.
    sweep.offer(t.path("stage/i1/x"), t.path("stage/i1"));
    // Emptied, but its parent still holds a file.
    sweep.offer(t.path("stage/i0/full/sub"), t.path("stage/i0"));
    // Not below its top: never touched.
    sweep.offer(t.path("outside/y"), t.path("stage"));
    sweep.offer(t.path("stage/i0"), t.path("stage/i0/a"));
    sweep.finish();
  }
  for (const char* gone : {"stage/i0/a/b/c", "stage/i0/a/b", "stage/i0/a", "stage/i0/full/sub"})
    EXPECT_TRUE(fs::is_missing(t.path(gone))) << gone;
  for (const char* kept : {"stage/i0", "stage/i0/full/kept.txt", "stage/i1/x/kept.txt", "outside/y", "stage"})
    EXPECT_FALSE(fs::is_missing(t.path(kept))) << kept;
}

}  // namespace
}  // namespace carrivo::restore::apply

#include "core/restore/apply/seals_ahead.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/restore/plan/restore_plan.hpp"
#include "core/restore/plan/test_support.hpp"

namespace carrivo::restore::apply {
namespace {

namespace fs = platform::fs;
using plan::RestorePlan;
using testing::StagedFixture;

struct Planned {
  StagedFixture f;
  RestorePlan plan;
  std::vector<std::size_t> files;  // the plan's file entries
};

// `n` staged files in a few folders, each with its own time and mode.
std::unique_ptr<Planned> planned(int n) {
  auto p = std::make_unique<Planned>();
  auto docs = p->f.item("docs");
  for (int i = 0; i < n; ++i)
    p->f.file(docs, fmt::format("d{}/f{:03}", i % 3, i), std::string(static_cast<std::size_t>(i % 50), 'q'),
              0600u | static_cast<std::uint32_t>((i % 2) * 040), 1600000000 + i);
  stage::StagedBackup staged = p->f.staged;
  auto plan = plan::build_restore_plan(staged, p->f.target(), {});
  EXPECT_TRUE(plan);
  p->plan = std::move(*plan);
  for (std::size_t i = 0; i < p->plan.entries.size(); ++i)
    if (p->plan.entries[i].kind == plan::EntryKind::File) p->files.push_back(i);
  // The folders exist before the file pass, as the apply makes them first.
  for (int d = 0; d < 3; ++d) p->f.tree().dir(fmt::format("target/docs/d{}", d));
  return p;
}

std::uint64_t volume_of(const plan::PlanEntry& e) { return fs::symlink_status(e.destination.parent_path())->device; }

TEST(SealsAhead, SealsInPlanOrderThroughASmallWindowAndDropsWhatIsSkipped) {
  if (!fs::moved_file_keeps_own_access())
    GTEST_SKIP() << "staged files are sealed where they lie only where a moved file keeps its own access";
  auto p = planned(100);
  const CancelView no_cancel;
  SealsAhead ahead(p->plan, no_cancel, p->files, 3, 8);
  for (std::size_t k = 0; k < p->files.size(); ++k) {
    if (k % 7 == 3) continue;  // an entry that the apply does not write: its seal is dropped
    const plan::PlanEntry& e = p->plan.entries[p->files[k]];
    auto sealed = ahead.take(p->files[k], volume_of(e));
    ASSERT_TRUE(sealed.has_value()) << k;
    ASSERT_TRUE(*sealed) << sealed->error().message;
    ASSERT_TRUE(sealed->value().has_value());
    const SealedFile& s = *sealed->value();
    EXPECT_EQ(s.staged, *e.staged());
    EXPECT_EQ(fs::symlink_status(s.staged)->mtime, *e.mtime);
    EXPECT_EQ(fs::symlink_status(s.staged)->mode, *e.mode);
  }
  // Behind the last one taken, and never among them: nothing.
  EXPECT_FALSE(ahead.take(p->files[2], volume_of(p->plan.entries[p->files[2]])).has_value());
}

TEST(SealsAhead, AnotherVolumeOrACancelLeavesTheFileToTheApply) {
  auto p = planned(20);
  {
    const CancelView no_cancel;
    SealsAhead ahead(p->plan, no_cancel, p->files, 2, 4);
    // The apply sees another volume than the worker did: it seals the file itself.
    EXPECT_FALSE(ahead.take(p->files[0], volume_of(p->plan.entries[p->files[0]]) + 1).has_value());
    EXPECT_TRUE(ahead.take(p->files[1], volume_of(p->plan.entries[p->files[1]])).has_value());
  }
  CancelFlag cancel = make_cancel_flag();
  cancel->store(true);
  SealsAhead ahead(p->plan, cancel, p->files, 2, 4);
  auto sealed = ahead.take(p->files[5], volume_of(p->plan.entries[p->files[5]]));
  ASSERT_TRUE(sealed.has_value());
  ASSERT_FALSE(*sealed);
  EXPECT_TRUE(sealed->error().cancelled);
}

}  // namespace
}  // namespace carrivo::restore::apply

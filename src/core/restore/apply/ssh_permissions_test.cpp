/*
 * Runs real restores of a small SSH item and then checks the modes and warnings that hardening
 * leaves. Each test sets USERNAME first, builds the fixture, which stages, plans and applies, and
 * usually loosens or removes something before calling the hardening. That order matters, because
 * the expected modes must come from the hardening and not from the apply.
 */
#include "core/restore/apply/ssh_permissions.hpp"

#include <gtest/gtest.h>

#include "core/restore/apply/apply.hpp"
#include "core/restore/plan/restore_plan.hpp"
#include "core/restore/plan/test_support.hpp"
#include "platform/env.hpp"
#include "support/scoped_env.hpp"
#include "support/skip.hpp"

namespace carrivo::restore::apply {
namespace {

namespace fs = platform::fs;
using testing::StagedFixture;

// Sets USERNAME for one test and puts the old value back.
class UserName : public carrivo::testing::ScopedEnv {
 public:
  explicit UserName(std::optional<std::string> value) : ScopedEnv("USERNAME", value) {}
};

std::uint32_t mode_of(const fs::Path& p) { return fs::symlink_status(p)->mode & 0777; }

// A finished restore ready for hardening: the constructor has already applied the plan, so the
// report lists what was written. The plan and the report are dereferenced unchecked, so staging
// and applying must succeed.
struct SshRestore {
  StagedFixture f;
  plan::RestorePlan plan;
  ApplyReport report;

  // configs/ssh with two files, restored to `real` (relative to the fixture) or under the target.
  explicit SshRestore(std::optional<std::string> real, bool existing_identical = false) {
    auto ssh = f.item("configs/ssh");
    f.folder(ssh, "keys");
    f.file(ssh, "config", "Host *");
    f.file(ssh, "keys/id", "KEY");
    std::map<std::string, fs::Path> locations;
    if (real) {
      locations.emplace("configs/ssh", f.path(*real));
      // Files with the same content are already in place, so the apply has nothing to create;
      // otherwise only the empty folder exists.
      if (existing_identical) {
        f.tree().file(*real + "/config", "Host *");
        f.tree().file(*real + "/keys/id", "KEY");
      } else {
        f.tree().dir(*real);
      }
    }
    plan = *plan::build_restore_plan(f.staged, f.target(), locations);
    ApplyOptions o;
    report = *apply_restore_plan(plan, o);
  }
};

TEST(SshPermissions, RealFolderAndWrittenFilesBecomeOwnerOnly) {
  CARRIVO_SKIP_ON_WINDOWS("icacls grants are not modes");
  UserName user("someone");
  SshRestore r(".ssh");
  // Loosened after the apply, so that 0700 below can only be the work of the hardening.
  ASSERT_TRUE(fs::set_mode(r.f.path(".ssh"), 0755));
  ASSERT_TRUE(fs::set_mode(r.f.path(".ssh/keys"), 0755));
  harden_ssh_permissions(r.plan, r.report);
  EXPECT_TRUE(r.report.warnings.empty());
  EXPECT_EQ(mode_of(r.f.path(".ssh")), 0700u);
  EXPECT_EQ(mode_of(r.f.path(".ssh/config")), 0600u);
  EXPECT_EQ(mode_of(r.f.path(".ssh/keys/id")), 0600u);
  EXPECT_EQ(mode_of(r.f.path(".ssh/keys")), 0755u);  // folders of the item are left alone
}

TEST(SshPermissions, UnderTheTargetOnlyTheFilesAndNothingWhenNothingWasWritten) {
  CARRIVO_SKIP_ON_WINDOWS("icacls grants are not modes");
  UserName user("someone");
  // Without a location the item is not redirected, which leaves its folder at 0755 while the
  // written file goes from 0644 to 0600.
  SshRestore under(std::nullopt);
  ASSERT_TRUE(fs::set_mode(under.f.path("target/configs/ssh"), 0755));
  ASSERT_TRUE(fs::set_mode(under.f.path("target/configs/ssh/config"), 0644));
  harden_ssh_permissions(under.plan, under.report);
  EXPECT_EQ(mode_of(under.f.path("target/configs/ssh")), 0755u);
  EXPECT_EQ(mode_of(under.f.path("target/configs/ssh/config")), 0600u);

  // Redirected, but with nothing written: the hardening returns before it touches the folder.
  SshRestore same(".ssh", true);
  ASSERT_TRUE(same.report.created.empty());
  ASSERT_TRUE(fs::set_mode(same.f.path(".ssh"), 0755));
  harden_ssh_permissions(same.plan, same.report);
  EXPECT_EQ(mode_of(same.f.path(".ssh")), 0755u);
  EXPECT_TRUE(same.report.warnings.empty());
}

TEST(SshPermissions, WithoutAUserNameOneWarning) {
  // Windows environment texts are UTF-16, so a name that is not Unicode can be set only here.
  std::vector<std::string> values{""};
  // The byte 0xff never occurs in valid UTF-8, so this name is rejected just like the empty one.
  if (!test::kWindows) values.emplace_back("\xff");
  for (const auto& value : values) {
    UserName user(value);
    SshRestore r(".ssh");
    harden_ssh_permissions(r.plan, r.report);
    EXPECT_EQ(r.report.warnings, (std::vector<std::string>{"SSH permissions not hardened: USERNAME is not set"}));
  }
}

TEST(SshPermissions, AFileThatCannotBeChangedIsAWarningAndTheOthersGoOn) {
  CARRIVO_SKIP_ON_WINDOWS("icacls grants are not modes");
  UserName user("someone");
  SshRestore r(".ssh");
  // The report still lists the file as created, so the hardening tries it and fails.
  ASSERT_TRUE(fs::remove_file(r.f.path(".ssh/config")));
  harden_ssh_permissions(r.plan, r.report);
  // Exactly one warning also shows that the folder and the other file raised none.
  ASSERT_EQ(r.report.warnings.size(), 1u);
  EXPECT_TRUE(r.report.warnings[0].starts_with(r.f.text(".ssh/config") + ": cannot set permissions: "))
      << r.report.warnings[0];
  EXPECT_EQ(mode_of(r.f.path(".ssh/keys/id")), 0600u);
}

}  // namespace
}  // namespace carrivo::restore::apply

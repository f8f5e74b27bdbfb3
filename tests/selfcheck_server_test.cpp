// selfcheck's trip through a real carrivo-server.
#include <gtest/gtest.h>

#include "support/program.hpp"
#include "support/server_process.hpp"

namespace carrivo::testing {
namespace {

// Runs selfcheck against a live server process, once with the address as a flag and once through
// CARRIVO_URL. The first run must pass and delete once; the second meets a planted fault and must
// report it with exit code 1.
TEST(SelfcheckServer, AllNineChecksPass) {
  ServerProcess server;
  ProgramEnv env;
  const auto r = env.run({"selfcheck", "--url", server.base_url()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(
      r.out.ends_with("OK   stream-wrong-key\nOK   worker-roundtrip\nsummary: 9 ok, 0 failed, 0 skipped\n"))
      << r.out;
  EXPECT_EQ(r.err, "");
  // Nothing is left on the server.
  EXPECT_EQ(server.count_requests("delete"), 1u);
}

TEST(SelfcheckServer, AServerThatKeepsADeletedBackupFailsTheCheck) {
  ServerProcess server;
  // The fault lasts for the whole run, and only the round trip may fail: the other eight checks
  // still count as ok.
  server.add_fault({{"endpoint", "delete"}, {"keep", true}, {"times", -1}});
  ProgramEnv env;
  env.set("CARRIVO_URL", server.base_url());
  const auto r = env.run({"selfcheck"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(
      r.out.ends_with("FAIL worker-roundtrip: backup still readable after delete\n"
                      "summary: 8 ok, 1 failed, 0 skipped\n"))
      << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace carrivo::testing

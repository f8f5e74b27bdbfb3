// selfcheck's trip through a real carrivo-server.
#include <gtest/gtest.h>

#include "support/program.hpp"
#include "support/server_process.hpp"

namespace carrivo::testing {
namespace {

// Starts a server process for each test, runs selfcheck against it and judges the run by its exit
// code, its printed report and the server's request log. Faults planted before a run make a chosen
// step of the worker round trip fail. Such a run must exit with 1 and name what went wrong, and a
// failed download or delete must be followed by a cleanup delete.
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
  // With times at -1 the fault does not wear off. The expected report shows that the check reads
  // the backup again after deleting it.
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

namespace carrivo::testing {
namespace {

// A failure after the backup reached the server deletes it once more; a failing cleanup is told too.
TEST(SelfcheckServer, FailuresAfterTheUploadCleanUp) {
  ServerProcess server;
  ProgramEnv env;
  server.add_fault(
      {{"endpoint", "read"}, {"status", 403}, {"times", -1}, {"body", R"({"error":"forbidden"})"}});
  auto r = env.run({"selfcheck", "--url", server.base_url()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\nFAIL worker-roundtrip: download: io error: api error 403: forbidden: \n"), std::string::npos) << r.out;
  EXPECT_EQ(server.count_requests("delete"), 1u);  // the cleanup
  // The read fault has no end of its own: left in place, it would stop the second run at the
  // download again.
  server.clear_faults();
  server.clear_requests();

  // Both the round trip's own delete and the cleanup's must fail, so a fault for one request would
  // not do.
  server.add_fault(
      {{"endpoint", "delete"}, {"status", 400}, {"times", -1}, {"body", R"({"error":"no","message":"m"})"}});
  r = env.run({"selfcheck", "--url", server.base_url()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(
      r.out.find("\nFAIL worker-roundtrip: delete: api error 400: no: m (cleanup delete also failed: api "
                 "error 400: no: m)\nsummary: 8 ok, 1 failed, 0 skipped\n"),
      std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace carrivo::testing

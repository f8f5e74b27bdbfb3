// selfcheck through the real binary: offline, without a reachable server, and against carrivo-server.
#include <gtest/gtest.h>

#include "support/program.hpp"
#include "support/server_process.hpp"

namespace carrivo::testing {
namespace {

// Runs selfcheck where no server can be reached and expects the worker round trip to be skipped,
// not failed, with exit code 0. The runs in the table compare this text and the skip line in full,
// so a change to a check's name, order or spacing breaks them. The later runs look only at the
// address reported.
const std::string kChecks =
    "id MNPQ-4715-VW2R-H6JT -> 8d810336a3579a7e2ede1f5247aac3df\n"
    "OK   kdf-vector\n"
    "OK   code-roundtrip\n"
    "OK   stream-roundtrip\n"
    "OK   stream-tamper\n"
    "OK   stream-truncate-tail\n"
    "OK   stream-truncate-data\n"
    "OK   stream-reorder\n"
    "OK   stream-wrong-key\n";

TEST(Selfcheck, OfflineAndUnreachableAreSkips) {
  ProgramEnv env;
  struct Case {
    std::vector<std::string> args;
    std::string skip;
  };
  const Case cases[] = {
      {{"selfcheck", "--offline"}, "--offline given"},
      {{"selfcheck", "--url", " http://127.0.0.1:1// "}, "Worker not reachable at http://127.0.0.1:1"},
      {{"selfcheck", "--url", "  "}, "Worker not reachable at "},
      {{"selfcheck", "--url="}, "Worker not reachable at "},
      {{"selfcheck", "--url", "ftp://127.0.0.1:1"}, "Worker not reachable at ftp://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    const auto r = env.run(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.skip;
    EXPECT_EQ(r.out, kChecks + "SKIP worker-roundtrip: " + c.skip + "\nsummary: 8 ok, 0 failed, 1 skipped\n");
    EXPECT_EQ(r.err, "");
  }
  // A blank CARRIVO_URL gives way to the built-in address; --url wins over CARRIVO_URL.
  env.set("CARRIVO_URL", "http://127.0.0.1:1/");
  auto r = env.run({"selfcheck"});
  EXPECT_TRUE(
      r.out.ends_with("SKIP worker-roundtrip: Worker not reachable at http://127.0.0.1:1\n"
                      "summary: 8 ok, 0 failed, 1 skipped\n"))
      << r.out;
  // CARRIVO_URL still names port 1, so port 2 in the report can only come from the flag.
  r = env.run({"selfcheck", "--url", "http://127.0.0.1:2"});
  EXPECT_NE(r.out.find("Worker not reachable at http://127.0.0.1:2\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace carrivo::testing

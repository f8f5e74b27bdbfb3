#include "core/client/client_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error/error.hpp"

namespace carrivo::client {
namespace {

// The list and update commands print these through Error::from: the parse error stays a cause line
// of its own, the stream's error stays on the message's line.
TEST(ClientError, StoredManifestErrorsAsACommandReportsThem) {
  struct Case {
    ClientError error;
    std::string report;
  };
  const std::vector<Case> cases = {
      {ClientError::manifest_changed_twice(), "the backup changed twice while it was being read; try again\n"},
      {ClientError::manifest_unreadable(stream::StreamError::auth()),
       "cannot read the stored manifest: " + stream::StreamError::auth().message() + "\n"},
      {ClientError::manifest_invalid(json::Error("missing field `items`", 1, 2)),
       "the stored manifest is not valid\n\nCaused by:\n    missing field `items` at line 1 column 2\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Error::from(c.error).report(), c.report);
}

}  // namespace
}  // namespace carrivo::client

/*
 * Pins down the exact text of Error::report and how the chain of causes is built. Small component
 * errors, some with a cause inside, go through context, from and with_context, and the tests
 * compare the resulting message, causes or report.
 */
#include "core/error/error.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/io_error.hpp"

namespace carrivo {
namespace {

// A component error carrying another inside, as the server client's errors do.
struct Inner {
  std::string message() const { return "inner text"; }
};
struct Outer {
  std::optional<Inner> inner;
  std::string message() const { return "outer text"; }
  const std::optional<Inner>& cause() const { return inner; }
};

TEST(ErrorReport, MessageOnly) { EXPECT_EQ(Error::msg("invalid code: x").report(), "invalid code: x\n"); }

TEST(ErrorReport, OneCauseIsIndentedByFour) {
  const auto e = Error::context("cannot set up the server client", Error::msg("protocol error: base url"));
  EXPECT_EQ(e.report(), "cannot set up the server client\n\nCaused by:\n    protocol error: base url\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedInnermostLast) {
  // Outer hands over its cause as an optional, which append_cause unwraps, so both texts join the
  // chain.
  const auto e = Error::context("delete failed", Outer{Inner{}});
  EXPECT_EQ(e.report(), "delete failed\n\nCaused by:\n    0: outer text\n    1: inner text\n");
}

TEST(ErrorReport, MultiLineCausesKeepTheirIndent) {
  EXPECT_EQ(Error::context("top", Error::msg("a\nb")).report(), "top\n\nCaused by:\n    a\n    b\n");
  // With numbered causes a later line gets seven spaces, which puts "b" right under "a".
  EXPECT_EQ(Error::context("top", Error::context("a\nb", Error::msg("c"))).report(),
            "top\n\nCaused by:\n    0: a\n       b\n    1: c\n");
}

TEST(ErrorChain, ContextAndFromKeepTheWholeChain) {
  // An empty optional adds nothing to the chain.
  const auto plain = Error::from(Outer{std::nullopt});
  EXPECT_EQ(plain.message(), "outer text");
  EXPECT_TRUE(plain.causes().empty());
  auto e = Error::from(Outer{Inner{}});
  EXPECT_EQ(e.causes(), std::vector<std::string>{"inner text"});
  // with_context can only be called on an rvalue, hence the move; the old message moves down to
  // become the first cause.
  auto wrapped = std::move(e).with_context("cannot look up the backup");
  EXPECT_EQ(wrapped.message(), "cannot look up the backup");
  EXPECT_EQ(wrapped.causes(), (std::vector<std::string>{"outer text", "inner text"}));
  const auto io = Error::context("cannot read from the terminal", platform::IoError::other("broken pipe"));
  EXPECT_EQ(io.causes(), std::vector<std::string>{"broken pipe"});
}

}  // namespace
}  // namespace carrivo

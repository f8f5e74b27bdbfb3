/*
 * Checks the quoting of arguments in both shells' forms. The POSIX form is proved by a round trip:
 * each hostile text is quoted, put into a script for /bin/sh and compared with what printf writes
 * back. The Windows form is compared with fixed strings only, and must refuse text it cannot
 * write.
 */
#include "platform/shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace carrivo::platform::shell {
namespace {

// Texts that a shell would run, expand or split when pasted unquoted.
const std::vector<std::string> kHostile = {
    "https://h.example/r.git;touch pwned", "https://h.example/$(touch pwned)", "a&b|c>d<e",
    "https://h.example/`touch pwned`",     "it's \"here\" \\",                "*?[a] ~ #x\t\n",
};

TEST(ShellQuote, PosixShellReadsBackEveryArgumentUnchanged) {
  EXPECT_EQ(quote_posix(""), "''");
  EXPECT_EQ(quote_posix("it's"), "'it'\\''s'");
#ifdef _WIN32
  GTEST_SKIP() << "the read-back needs a POSIX sh, which a Windows process cannot run under wine";
#endif
  if (fs::is_missing("/bin/sh")) GTEST_SKIP() << "no /bin/sh to read the quoted text back";
  for (const std::string& arg : kHostile) {
    process::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "printf '%s' " + quote_posix(arg)};
    o.stdout_mode = process::Stdio::Pipe;
    o.stderr_mode = process::Stdio::Pipe;
    auto r = process::run(o);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->status.success()) << arg << ": " << r->err;
    EXPECT_EQ(r->out, arg);
  }
}

TEST(ShellQuote, WindowsFormQuotesOrRefuses) {
  EXPECT_EQ(quote_windows("https://h.example/r.git;x&y|z"), "\"https://h.example/r.git;x&y|z\"");
  EXPECT_EQ(quote_windows("C:\\Users\\me\\my work"), "\"C:\\Users\\me\\my work\"");
  EXPECT_EQ(quote_windows("C:\\dest\\"), "\"C:\\dest\\\\\"");
  // What cmd.exe or PowerShell would expand, escape or end the quotes at.
  for (std::string_view bad : {"a\"b", "%PATH%", "a!b", "$(calc)", "a`b", "a\nb", "a\xe2\x80\x9c" "b",
                               "a\xc2\x85" "b"}) {
    // The last two hold U+201C and U+0085. The accepted text below shares their lead bytes but has
    // 94 as third and A0 as second byte, outside the refused ranges.
    EXPECT_EQ(quote_windows(bad), std::nullopt) << bad;
  }
  // Other characters of those lead bytes pass.
  EXPECT_EQ(quote_windows("caf\xc3\xa9 \xe2\x80\x94 \xc2\xa0"), "\"caf\xc3\xa9 \xe2\x80\x94 \xc2\xa0\"");
}

}  // namespace
}  // namespace carrivo::platform::shell

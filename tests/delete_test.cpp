// delete against a real carrivo-server, answered the way a user types.
#include <gtest/gtest.h>

#include "core/state/state.hpp"
#include "platform/fs.hpp"
#include "support/program.hpp"
#include "support/server_process.hpp"
#include "support/stored_backup.hpp"

namespace carrivo::testing {
namespace {

// Runs the built program's delete command and checks its exit code, both output streams, what the
// server still holds and what is left on disk. The fixture points the program at its own server
// through CARRIVO_URL, puts a backup there under one fixed code, and can fake an interrupted
// upload with a state record and two files. A test passes the answers through standard input and
// then asks the server: status 200 means the backup is still there, 404 that it is gone.
constexpr const char* kCode = "MNPQ-4715-VW2R-H6JT";
constexpr const char* kQuestion =
    "Delete this backup permanently? This cannot be undone. Type DELETE to confirm: ";

class Delete : public ::testing::Test {
 protected:
  void SetUp() override { env.set("CARRIVO_URL", server.base_url()); }

  // 1.5 MiB of bytes on the server: the server does not look inside.
  std::string store() {
    // 1572864 is 1.5 times 1048576, which is why the output must start with "1.5 MiB"; change this
    // size and kHead together.
    const std::vector<std::uint8_t> bytes(1572864, 0x42);
    return store_backup(server.base_url(), kCode, bytes);
  }

  // An unfinished upload of the code: its resume record, the file it names and the pending file.
  void leave_unfinished_upload(const std::string& id) {
    state::State st;
    state::ResumeRecord rec;
    rec.backup_id = id;
    // state_has_record searches for this upload id, so the two must stay the same.
    rec.session.uploadId = "u1";
    rec.session.gen = 1;
    rec.session.partSize = 8388608;
    // The length of the ten bytes that are written to both files below.
    rec.size = 10;
    rec.blob_path = blob();
    rec.started = "2026-01-01T00:00:00Z";
    st.resume.push_back(rec);
    auto text = state::serialize_state(st);
    // A failed ASSERT leaves only this helper, not the test that called it: the test is marked as
    // failed but goes on.
    ASSERT_TRUE(text);
    write_text(env.config_dir() / "state.json", *text);
    write_text(blob(), "0123456789");
    write_text(pending(id), "0123456789");
  }
  std::filesystem::path blob() const { return env.root() / "upload.blob"; }
  std::filesystem::path pending(const std::string& id) const {
    return env.config_dir() / "pending" / (id + ".blob");
  }
  bool state_has_record() const {
    // Searches the raw text instead of parsing it, so the check does not depend on the rest of the
    // state. A missing or unreadable state file counts as no record.
    auto text = platform::fs::read_file(env.config_dir() / "state.json");
    return text && text->find("\"u1\"") != std::string::npos;
  }

  ServerProcess server;
  ProgramEnv env;
};

// Stops right before the time of last use, because that value differs from run to run.
const std::string kHead = "Backup size: 1.5 MiB\nLast used:   ";

TEST_F(Delete, OnlyTheWordDeleteDeletes) {
  const std::string id = store();
  struct Case {
    const char* input;
    bool deleted;
  };
  // All cases share the one backup stored above, so the case that deletes it has to stay last. It
  // also shows that blanks and a carriage return around the word are ignored, while its capitals
  // are not optional.
  const Case cases[] = {{"delete\n", false}, {"Delete\n", false},  {"\n", false},
                        {"", false},         {"DELETEX\n", false}, {"  DELETE \r\n", true}};
  for (const auto& c : cases) {
    const auto r = env.run({"delete", kCode}, c.input);
    EXPECT_EQ(r.exit_code, 0) << c.input;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.starts_with(kHead)) << r.out;
    // Skips the rest of the "Last used" line. kHead is 34 characters long; with a time of 20
    // characters the line feed is found at 54 and the tail starts at 55, at the question.
    const std::string tail = r.out.substr(r.out.find('\n', kHead.size()) + 1);
    EXPECT_EQ(tail, std::string(kQuestion) + (c.deleted ? "Deleted.\n" : "Cancelled. Nothing was deleted.\n"))
        << c.input;
    EXPECT_EQ(meta_status(server.base_url(), id), c.deleted ? 404 : 200) << c.input;
  }
}

TEST_F(Delete, YesAsksNothingAndAlsoDiscardsAnUnfinishedUpdate) {
  // The unfinished upload is written under the id of the stored backup, so a single run has both
  // to deal with.
  const std::string id = store();
  leave_unfinished_upload(id);
  const auto r = env.run({"delete", "--yes", "mnpq 4715 vw2r h6jt"});
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(r.out.starts_with(kHead)) << r.out;
  // The result follows directly on the Z that ends the time, which proves that no question was
  // printed in between.
  EXPECT_TRUE(r.out.ends_with("Z\nDeleted.\n")) << r.out;
  EXPECT_EQ(meta_status(server.base_url(), id), 404);
  EXPECT_FALSE(path_exists(blob()));
  EXPECT_FALSE(path_exists(pending(id)));
  EXPECT_FALSE(state_has_record());
}

TEST_F(Delete, AnAnswerThatIsNotTextIsAReadError) {
  const std::string id = store();
  // The byte 0xFF never occurs in valid UTF-8. The question is already on the screen when reading
  // the answer fails, and the backup must survive the failure.
  const auto r = env.run({"delete", kCode}, "DEL\xFF\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.ends_with(kQuestion)) << r.out;
  EXPECT_EQ(r.err,
            "Error: cannot read from the terminal\n\nCaused by:\n    stream did not contain valid UTF-8\n");
  EXPECT_EQ(meta_status(server.base_url(), id), 200);
}

TEST_F(Delete, ABackupThatIsGone) {
  // Nothing was stored. The empty output below shows that the question is not even asked, although
  // an answer is waiting.
  const auto r = env.run({"delete", kCode}, "DELETE\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: no such backup (already deleted or wrong code)\n");
}

TEST_F(Delete, AnUnfinishedLocalUploadIsKeptOrRemoved) {
  // The server has no backup here, so the id is worked out from the code alone.
  const std::string id = lookup_id_of(kCode);
  const std::string line = "There is an unfinished local upload for this code (not on the server yet).\n";
  const std::string ask = "Remove that unfinished upload and its data? [y/N] ";
  const std::string err = "Error: no such backup (already deleted or wrong code)\n";
  // Capitals count for the whole word: "YES" and "Yes" keep the upload, while "yes" and a single
  // letter of either case remove it. An empty line and the end of input keep it too.
  for (const char* answer : {"n\n", "YES\n", "Yes\n", "\n", ""}) {
    leave_unfinished_upload(id);
    const auto r = env.run({"delete", kCode}, answer);
    // The exit code is 1 whether the upload is kept or removed, because the backup that was asked
    // for does not exist.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, line + ask + "Kept the unfinished local upload.\n") << answer;
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(path_exists(blob()) && path_exists(pending(id)) && state_has_record()) << answer;
  }
  for (const char* answer : {"y\n", "Y\n", " yes \n"}) {
    // Set up again in each round, since the round before removed all three traces.
    leave_unfinished_upload(id);
    const auto r = env.run({"delete", kCode}, answer);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, line + ask + "Removed the unfinished local upload.\n") << answer;
    EXPECT_EQ(r.err, err);
    EXPECT_FALSE(path_exists(blob()) || path_exists(pending(id)) || state_has_record()) << answer;
  }
  leave_unfinished_upload(id);
  const auto r = env.run({"delete", "-y", kCode});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, line + "Removed the unfinished local upload.\n");
  EXPECT_FALSE(path_exists(blob()) || path_exists(pending(id)) || state_has_record());
}

TEST_F(Delete, ServerAnswersAndClientErrors) {
  const std::string id = store();
  // A delete answered "not found" under another status counts as already gone.
  server.add_fault(
      {{"endpoint", "delete"}, {"status", 410}, {"body", R"({"error":"not_found","message":"gone"})"}});
  auto r = env.run({"delete", "-y", kCode});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\nBackup not found: it may already be deleted (or the code is wrong).\n"))
      << r.out;
  server.clear_faults();

  // At the lookup only the status counts; the server's text is shown through the display filter.
  server.add_fault({{"endpoint", "meta"},
                    {"status", 409},
                    {"body", "{\"error\":\"not_found\",\"message\":\"x\\u001b[2Jy\"}"}});
  r = env.run({"delete", "-y", kCode});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: cannot look up the backup\n\nCaused by:\n    api error 409: not_found: x\\u{1B}[2Jy\n");
  server.clear_faults();

  r = env.run({"delete", kCode, "--url", "ftp://example.com"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: cannot set up the server client\n\nCaused by:\n"
            "    protocol error: base url must start with http:// or https://\n");
  // None of the three runs above may have removed the backup: the first got its answer from the
  // fault, the others stopped before deleting.
  EXPECT_EQ(meta_status(server.base_url(), id), 200);
}

// The answer is read without reading ahead: what follows it on the same pipe is left for the next
// reader.
TEST_F(Delete, ReadsNoMoreThanItsAnswer) {
#ifdef _WIN32
  // The skip returns from the test, so nothing below it runs on Windows.
  GTEST_SKIP() << "needs a POSIX shell to share one pipe between two programs";
#endif
  store();
  // The shell lends its standard input first to the program and then to cat, which prints whatever
  // is left. Had the program read further than its own line, "next line" would be missing from the
  // output.
  const auto r =
      env.run_program({"sh", "-c", "\"$CARRIVO\" delete MNPQ-4715-VW2R-H6JT; cat"}, "DELETE\nnext line\n");
  // This is the exit code of cat, the last command of the shell line; that the delete worked is
  // shown by the output below.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.ends_with("Deleted.\nnext line\n")) << r.out;
}

// Started with standard input closed, the program has no answer to read: both questions end as
// if nothing was typed, instead of reading from a descriptor the program opened itself.
TEST_F(Delete, ClosedStandardInputGivesNoAnswer) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a POSIX shell to start the program with standard input closed";
#endif
  const std::string id = store();
  // The shell closes descriptor 0 and is then replaced by the program, so the exit code is the
  // program's own.
  auto r = env.run_program({"sh", "-c", "exec 0<&-; exec \"$CARRIVO\" delete MNPQ-4715-VW2R-H6JT"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with(std::string(kQuestion) + "Cancelled. Nothing was deleted.\n")) << r.out;
  EXPECT_EQ(meta_status(server.base_url(), id), 200);

  // The second question appears only when the server has no backup for the code, so the stored one
  // is really deleted first.
  ASSERT_EQ(env.run({"delete", "--yes", kCode}).exit_code, 0);
  const std::string gone = lookup_id_of(kCode);
  leave_unfinished_upload(gone);
  r = env.run_program({"sh", "-c", "exec 0<&-; exec \"$CARRIVO\" delete MNPQ-4715-VW2R-H6JT"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.ends_with("[y/N] Kept the unfinished local upload.\n")) << r.out;
  EXPECT_EQ(r.err, "Error: no such backup (already deleted or wrong code)\n");
  EXPECT_TRUE(path_exists(blob()) && path_exists(pending(gone)) && state_has_record());
}

}  // namespace
}  // namespace carrivo::testing

// delete against a real carrivo-server, answered the way a user types.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/state/state.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/program.hpp"
#include "support/server_process.hpp"
#include "support/skip.hpp"
#include "support/stored_backup.hpp"

namespace carrivo::testing {
namespace {

constexpr const char* kCode = "MNPQ-4715-VW2R-H6JT";
constexpr const char* kQuestion =
    "Delete this backup permanently? This cannot be undone. Type DELETE to confirm: ";

class Delete : public ::testing::Test {
 protected:
  void SetUp() override { env.set("CARRIVO_URL", server.base_url()); }

  // 1.5 MiB of bytes on the server: the server does not look inside.
  std::string store() {
    const std::vector<std::uint8_t> bytes(1572864, 0x42);
    return store_backup(server.base_url(), kCode, bytes);
  }

  // An unfinished upload of the code: its resume record, the file it names and the pending file.
  void leave_unfinished_upload(const std::string& id, std::filesystem::path blob_path = {}) {
    blob_ = blob_path.empty() ? pending(id) : blob_path;
    state::State st;
    state::ResumeRecord rec;
    rec.backup_id = id;
    rec.session.uploadId = "u1";
    rec.session.gen = 1;
    rec.session.partSize = 8388608;
    rec.size = 10;
    rec.blob_path = blob_;
    rec.started = "2026-01-01T00:00:00Z";
    st.resume.push_back(rec);
    auto text = state::serialize_state(st);
    ASSERT_TRUE(text);
    write_text(env.config_dir() / "state.json", *text);
    write_text(blob(), "0123456789");
    write_text(pending(id), "0123456789");
  }
  // The file the record names: its own blob in the pending folder unless a test says otherwise.
  std::filesystem::path blob() const { return blob_; }
  std::filesystem::path pending(const std::string& id) const {
    return env.config_dir() / "pending" / (id + ".blob");
  }
  bool state_has_record() const {
    auto text = platform::fs::read_file(env.config_dir() / "state.json");
    return text && text->find("\"u1\"") != std::string::npos;
  }

  ServerProcess server;
  ProgramEnv env;
  std::filesystem::path blob_;
};

const std::string kHead = "Backup size: 1.5 MiB\nLast used:   ";

TEST_F(Delete, OnlyTheWordDeleteDeletes) {
  const std::string id = store();
  struct Case {
    const char* input;
    bool deleted;
  };
  const Case cases[] = {{"delete\n", false}, {"Delete\n", false},  {"\n", false},
                        {"", false},         {"DELETEX\n", false}, {"  DELETE \r\n", true}};
  for (const auto& c : cases) {
    const auto r = env.run({"delete", kCode}, c.input);
    EXPECT_EQ(r.exit_code, 0) << c.input;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.starts_with(kHead)) << r.out;
    const std::string tail = r.out.substr(r.out.find('\n', kHead.size()) + 1);
    EXPECT_EQ(tail, std::string(kQuestion) + (c.deleted ? "Deleted.\n" : "Cancelled. Nothing was deleted.\n"))
        << c.input;
    EXPECT_EQ(meta_status(server.base_url(), id), c.deleted ? 404 : 200) << c.input;
  }
}

TEST_F(Delete, YesAsksNothingAndAlsoDiscardsAnUnfinishedUpdate) {
  const std::string id = store();
  leave_unfinished_upload(id);
  const auto r = env.run({"delete", "--yes", "mnpq 4715 vw2r h6jt"});
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(r.out.starts_with(kHead)) << r.out;
  EXPECT_TRUE(r.out.ends_with("Z\nDeleted.\n")) << r.out;
  EXPECT_EQ(meta_status(server.base_url(), id), 404);
  EXPECT_FALSE(path_exists(blob()));
  EXPECT_FALSE(path_exists(pending(id)));
  EXPECT_FALSE(state_has_record());
}

TEST_F(Delete, AnAnswerThatIsNotTextIsAReadError) {
  const std::string id = store();
  const auto r = env.run({"delete", kCode}, "DEL\xFF\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.ends_with(kQuestion)) << r.out;
  EXPECT_EQ(r.err,
            "Error: cannot read from the terminal\n\nCaused by:\n    stream did not contain valid UTF-8\n");
  EXPECT_EQ(meta_status(server.base_url(), id), 200);
}

TEST_F(Delete, ABackupThatIsGone) {
  const auto r = env.run({"delete", kCode}, "DELETE\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: no such backup (already deleted or wrong code)\n");
}

TEST_F(Delete, AnUnfinishedLocalUploadIsKeptOrRemoved) {
  const std::string id = lookup_id_of(kCode);
  const std::string line = "There is an unfinished local upload for this code (not on the server yet).\n";
  const std::string ask = "Remove that unfinished upload and its data? [y/N] ";
  const std::string err = "Error: no such backup (already deleted or wrong code)\n";
  for (const char* answer : {"n\n", "YES\n", "Yes\n", "\n", ""}) {
    leave_unfinished_upload(id);
    const auto r = env.run({"delete", kCode}, answer);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, line + ask + "Kept the unfinished local upload.\n") << answer;
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(path_exists(blob()) && path_exists(pending(id)) && state_has_record()) << answer;
  }
  for (const char* answer : {"y\n", "Y\n", " yes \n"}) {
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

TEST_F(Delete, AServersMessageStaysOnOneBoundedLine) {
  // A message with line ends would print lines that look like the program's own, and direction or
  // invisible characters would reorder or hide what is shown; 1.5 MiB of it would fill the screen.
  const std::string id = store();
  const std::string message = "no\nDeleted.\nError: fine\u202Eevil\u200B" + std::string(1536 * 1024, 'x');
  server.add_fault({{"endpoint", "delete"},
                    {"status", 403},
                    {"body", nlohmann::json{{"error", "forbidden\r"}, {"message", message}}.dump()}});
  auto r = env.run({"delete", "-y", kCode});
  EXPECT_EQ(r.exit_code, 1);
  const std::string shown = "    api error 403: forbidden\\u{D}: no\\u{A}Deleted.\\u{A}Error: fine\\u{202E}evil\\u{200B}";
  EXPECT_TRUE(r.err.starts_with("Error: delete failed\n\nCaused by:\n" + shown)) << r.err.substr(0, 300);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << "one line for the server's text";
  EXPECT_LT(r.err.size(), 1200u);
  EXPECT_TRUE(r.err.ends_with("xxx...\n")) << r.err.substr(r.err.size() - 50);
  EXPECT_EQ(meta_status(server.base_url(), id), 200);
}

TEST_F(Delete, NoCoreDumpWhileTheCodeIsHeld) {
  // A core file of a process that holds the code and its keys would keep them on disk. The program
  // waits at its question with the code parsed; its core size limit is 0 even when the shell's is not.
  CARRIVO_SKIP_ON_WINDOWS("core size limits are a POSIX facility; the Windows side is crash reporting");
  if (!path_exists("/proc/self/limits")) GTEST_SKIP() << "no /proc";
  store();
  const auto fifo = env.root() / "answer";
  const std::string script = R"(
    ulimit -c unlimited 2>/dev/null || ulimit -c 1000000 || exit 3
    mkfifo "$1" || exit 3
    "$CARRIVO" delete "$2" <"$1" >/dev/null 2>&1 &
    pid=$!
    exec 3>"$1"
    limit=""
    for i in $(seq 100); do
      limit=$(awk '/^Max core file size/ {print $5 "/" $6}' /proc/$pid/limits 2>/dev/null)
      [ "$limit" = "0/0" ] && break
      sleep 0.05
    done
    echo "$limit"
    echo no >&3
    exec 3>&-
    wait $pid
  )";
  const auto r = env.run_program({"sh", "-c", script, "sh", fifo.string(), kCode});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0/0\n") << r.err;
}

TEST_F(Delete, NoHeapCopyOfTheCodeWhileTheQuestionWaits) {
  // The code is parsed into keys before the server is asked; what the decoding of the command line
  // copied of it must be gone by then. The process's heap and anonymous memory are read through
  // /proc while it waits at its question (its stack, where the system keeps argv, is not).
  CARRIVO_SKIP_ON_WINDOWS("the process's memory is read through /proc");
  if (!path_exists("/proc/self/mem")) GTEST_SKIP() << "no /proc";
  store();
  const std::string typed = "mnpq 4715 vw2r h6jt";
  platform::process::SpawnOptions o;
  o.argv = {platform::fs::path_to_utf8(built_program("carrivo")), "delete", typed};
  o.env = {{"CARRIVO_HOME", platform::fs::path_to_utf8(env.config_dir())},
           {"HOME", platform::fs::path_to_utf8(env.home_dir())},
           {"CARRIVO_URL", server.base_url()}};
  o.stdin_mode = platform::process::Stdio::Pipe;
  o.stdout_mode = platform::process::Stdio::Pipe;
  o.stderr_mode = platform::process::Stdio::Null;
  auto child = platform::process::Child::spawn(o);
  ASSERT_TRUE(child) << child.error().message;
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!out.ends_with(kQuestion) && std::chrono::steady_clock::now() < until) {
    std::uint8_t buf[4096];
    auto n = child->read_stdout(buf, std::chrono::milliseconds(200));
    if (n && *n == 0) break;
    if (n) out.append(reinterpret_cast<const char*>(buf), *n);
  }
  ASSERT_TRUE(out.ends_with(kQuestion)) << out;

  const std::string proc = "/proc/" + std::to_string(child->pid());
  std::istringstream maps(platform::fs::read_file(proc + "/maps").value_or(""));
  auto mem = platform::fs::File::open(proc + "/mem", platform::fs::OpenMode::Read);
  ASSERT_TRUE(mem) << mem.error().message;
  std::size_t copies = 0, scanned = 0;
  std::string line;
  std::vector<std::uint8_t> bytes;
  while (std::getline(maps, line)) {
    std::istringstream f(line);
    std::string range, perms, offset, dev, inode, path;
    f >> range >> perms >> offset >> dev >> inode >> path;
    if (perms.size() < 2 || perms[1] != 'w' || !(path.empty() || path == "[heap]")) continue;
    const auto dash = range.find('-');
    const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    bytes.assign(static_cast<std::size_t>(end - start), 0);
    if (!mem->read_exact_at(start, bytes)) continue;
    scanned += bytes.size();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (auto at = text.find(typed); at != std::string_view::npos; at = text.find(typed, at + 1)) ++copies;
  }
  const std::string no = "no\n";
  (void)child->write_stdin({reinterpret_cast<const std::uint8_t*>(no.data()), no.size()});
  child->close_stdin();
  (void)child->wait();
  EXPECT_GT(scanned, 0u);
  EXPECT_EQ(copies, 0u);
}

TEST_F(Delete, AnAnswerFromAFileTakesOnlyItsLine) {
  // From a file the answer is read in blocks (a long line one byte per read took minutes): what
  // follows it stays for the next reader, also after a first line of 16 MiB.
  CARRIVO_SKIP_ON_WINDOWS("the check runs in a POSIX shell");
  const std::string id = store();
  const auto answers = env.root() / "answers";
  write_text(answers, std::string(16 << 20, 'x') + "\nrest of the file\n");
  auto r = env.run_program({"sh", "-c", "{ \"$CARRIVO\" delete \"$2\"; cat; } <\"$1\"", "sh", answers.string(), kCode});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(std::string(kQuestion) + "Cancelled. Nothing was deleted.\nrest of the file\n"))
      << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
  write_text(answers, "DELETE\nnext\n");
  r = env.run_program({"sh", "-c", "{ \"$CARRIVO\" delete \"$2\"; cat; } <\"$1\"", "sh", answers.string(), kCode});
  EXPECT_TRUE(r.out.ends_with("Deleted.\nnext\n")) << r.out;
  EXPECT_EQ(meta_status(server.base_url(), id), 404);
}

TEST_F(Delete, ARecordNamingAnotherFileRemovesOnlyItself) {
  // A state file can name any file as a record's blob: on both roads (deleted on the server, and
  // gone from it) only the record and the pending file go.
  const std::string id = store();
  const auto precious = env.root() / "precious.txt";
  leave_unfinished_upload(id, precious);
  auto r = env.run({"delete", "-y", kCode});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(path_exists(precious));
  EXPECT_FALSE(path_exists(pending(id)) || state_has_record());

  const std::string gone = lookup_id_of(kCode);
  leave_unfinished_upload(gone, precious);
  r = env.run({"delete", "-y", kCode});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(path_exists(precious));
  EXPECT_FALSE(path_exists(pending(gone)) || state_has_record());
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
  EXPECT_EQ(meta_status(server.base_url(), id), 200);
}

TEST_F(Delete, AWriteIsNotRedirectedToAnotherHost) {
  // The other host would answer 204 to anything: followed there (the token rightly dropped), its
  // answer would be reported as the deletion of a backup that is still stored.
  ServerProcess other;
  other.add_fault({{"endpoint", "any"}, {"times", -1}, {"status", 204}});
  const std::string id = store();
  for (int status : {301, 302, 303, 307, 308}) {
    server.add_fault({{"endpoint", "delete"},
                      {"status", status},
                      {"headers", {{"Location", other.base_url() + "/api/backups/" + id}}}});
    auto r = env.run({"delete", "-y", kCode});
    EXPECT_EQ(r.exit_code, 1) << status << r.out;
    EXPECT_EQ(r.out.find("Deleted."), std::string::npos) << status << r.out;
    EXPECT_NE(r.err.find("is not redirected (status " + std::to_string(status) + ")"), std::string::npos)
        << status << r.err;
    server.clear_faults();
  }
  EXPECT_EQ(other.requests().size(), 0u);
  EXPECT_EQ(meta_status(server.base_url(), id), 200);
}

TEST_F(Delete, AUserAndPasswordInTheUrlAreNeverShown) {
  // Nothing listens on port 1: the transport failure's cause line names the URL.
  auto r = env.run({"delete", "-y", kCode, "--url", "http://alice:s3cret@127.0.0.1:1/base"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("http://127.0.0.1:1/base/api/backups/"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("alice"), std::string::npos) << r.err;
}

// The answer is read without reading ahead: what follows it on the same pipe is left for the next
// reader.
TEST_F(Delete, ReadsNoMoreThanItsAnswer) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a POSIX shell to share one pipe between two programs";
#endif
  store();
  const auto r =
      env.run_program({"sh", "-c", "\"$CARRIVO\" delete MNPQ-4715-VW2R-H6JT; cat"}, "DELETE\nnext line\n");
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
  auto r = env.run_program({"sh", "-c", "exec 0<&-; exec \"$CARRIVO\" delete MNPQ-4715-VW2R-H6JT"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with(std::string(kQuestion) + "Cancelled. Nothing was deleted.\n")) << r.out;
  EXPECT_EQ(meta_status(server.base_url(), id), 200);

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

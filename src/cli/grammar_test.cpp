/*
 * Runs the parser and the record decoders on the real definition from build_cli, so a change to
 * that table shows up here as well as a change to the grammar. The helpers sort the two outcomes:
 * exit_of expects the parser to end the run and hands over its text and code, while matches
 * expects parsed values, which the tests pass on to a decode function. Wording, order and exit
 * codes are compared literally.
 */
#include "cli/grammar.hpp"

#include <gtest/gtest.h>

#include "cli/args.hpp"

namespace carrivo::cli {
namespace {

// Puts a program path in front, because parse_command_line skips the first element; an empty list
// therefore stands for a start without arguments.
ParseOutcome parse(const std::vector<std::string>& args) {
  std::vector<std::string> all{"carrivo"};
  all.reserve(args.size() + 1);
  for (const auto& a : args) all.push_back(a);
  return parse_command_line(build_cli(), all);
}

// An unexpected exit marks the test as failed and prints the parser's text, but the test goes on
// with empty Matches.
Matches matches(std::vector<std::string> args) {
  auto r = parse(args);
  if (auto* e = std::get_if<ParseExit>(&r)) ADD_FAILURE() << e->text;
  return std::get_if<Matches>(&r) ? std::get<Matches>(r) : Matches{};
}

// The mirror of matches: parsed values mark the test as failed, and the default ParseExit, with
// code 0 on standard output, goes back to the caller.
ParseExit exit_of(std::vector<std::string> args) {
  auto r = parse(args);
  if (!std::holds_alternative<ParseExit>(r)) {
    ADD_FAILURE() << "parsed";
    return {};
  }
  return std::get<ParseExit>(r);
}

// Each message is compared as the start of the text after "error: ", so a case may stop early, as
// "invalid value 'skip '" does.
TEST(CommandLine, UsageErrorsEndWithCodeTwoOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Some cases fix which error wins: "nosuch --help" reports the unknown name, not help, and "-y
  // delete" fails before the subcommand is reached. "--yes=" checks that an empty value is still a
  // value.
  const Case cases[] = {
      {{"restore"}, "the following required arguments were not provided:\n  <CODE>"},
      {{"delete"}, "the following required arguments were not provided:\n  <CODE>"},
      {{"derive"}, "the following required arguments were not provided:\n  <CODE>"},
      {{"restore", "C", "--on-conflict", "Skip"},
       "invalid value 'Skip' for '--on-conflict <ON_CONFLICT>'\n  [possible values: backup, skip, stop]"},
      {{"restore", "C", "--on-conflict=keep"}, "invalid value 'keep' for '--on-conflict <ON_CONFLICT>'"},
      {{"restore", "C", "--on-conflict", "skip "}, "invalid value 'skip '"},
      {{"list", "--url", "a", "--url=b"}, "the argument '--url <URL>' cannot be used multiple times"},
      {{"delete", "C", "--yes", "-y"}, "the argument '-y' cannot be used multiple times"},
      {{"backup", "--force", "--force"}, "the argument '--force' cannot be used multiple times"},
      {{"backup", "--yes=true"}, "unexpected value 'true' for '--yes' found"},
      {{"backup", "--yes="}, "unexpected value '' for '--yes' found"},
      {{"backup", "--exc", "3"}, "unexpected argument '--exc' found"},  // no abbreviations
      {{"backup", "--exclude"}, "a value is required for '--exclude <KEY_OR_NUMBER>' but none was supplied"},
      {{"backup", "--code", "--yes"}, "a value is required for '--code <CODE>' but none was supplied"},
      {{"back"}, "unrecognized subcommand 'back'"},
      {{"nosuch", "--help"}, "unrecognized subcommand 'nosuch'"},
      {{"-y", "delete"}, "unexpected argument '-y' found"},
      {{"list", "-v"}, "unexpected argument '-v' found"},  // -v is restore's only
      {{"delete", "C", "-V"}, "unexpected argument '-V' found"},
      {{"derive", "A", "B"}, "unexpected argument 'B' found"},
      {{"selfcheck", "x"}, "unexpected argument 'x' found"},
      {{"help", "nosuch"}, "unrecognized subcommand 'nosuch'"},
  };
  for (const auto& c : cases) {
    const ParseExit e = exit_of(c.args);
    EXPECT_EQ(e.exit_code, 2) << c.message;
    EXPECT_FALSE(e.to_stdout) << c.message;
    EXPECT_TRUE(e.text.starts_with("error: " + c.message)) << e.text;
    EXPECT_TRUE(e.text.ends_with("\n\nFor more information, try '--help'.\n")) << e.text;
  }
}

// Asking for help by "help delete" or "delete --help" must give the same text. In "-vh" the flag v
// is accepted first and help still follows.
TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
  const CliDef cli = build_cli();
  // Name and version come from build_cli, so a new version number there has to be entered here
  // too.
  EXPECT_EQ(exit_of({"--version"}).text, "carrivo 0.1.0\n");
  EXPECT_EQ(exit_of({"-V"}).exit_code, 0);
  EXPECT_EQ(exit_of({"--help"}).text, help_text(cli));
  EXPECT_EQ(exit_of({"help"}).text, help_text(cli));
  EXPECT_EQ(exit_of({"help", "delete"}).text, help_text(cli, "delete"));
  EXPECT_EQ(exit_of({"delete", "--help"}).text, help_text(cli, "delete"));
  EXPECT_EQ(exit_of({"restore", "-vh"}).text, help_text(cli, "restore"));
  // The program path alone gives the same text as --help, but as an error with code 2.
  const ParseExit none = std::get<ParseExit>(parse_command_line(cli, {"carrivo"}));
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_FALSE(none.to_stdout);
  EXPECT_EQ(none.text, help_text(cli));
}

// Each search starts where the previous name was found, so a name out of order is not found. The
// last entry also fixes the column: "help" is padded to the 9 letters of "selfcheck", plus two
// blanks.
TEST(CommandLine, HelpListsEverySubcommandInOrderAndHelpLast) {
  const std::string h = help_text(build_cli());
  std::size_t at = 0;
  for (const char* s : {"  backup ", "  restore ", "  list ", "  delete ", "  selfcheck ", "  derive ",
                        "  help       Print this message or the help of the given subcommand(s)"}) {
    const std::size_t p = h.find(s, at);
    // Has to stop the test: npos would be a useless start for the next search.
    ASSERT_NE(p, std::string::npos) << s;
    at = p;
  }
  EXPECT_NE(help_text(build_cli(), "restore").find("[possible values: backup, skip, stop]"),
            std::string::npos);
}

// Folders stand between options on purpose: "one" and "two" are still gathered in order, and
// "--three" becomes a folder only because "--" precedes it. --exclude appears in both value forms
// and must keep both values.
TEST(CommandLine, BackupDecodesEveryKindInOrder) {
  auto a = decode_backup_args(matches({"backup", "one", "--exclude", "3", "two", "--exclude=folder:/x", "-y",
                                       "--history", "--forget", "f", "--code=C", "--", "--three"}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->folders, (std::vector<std::string>{"one", "two", "--three"}));
  EXPECT_EQ(a->exclude, (std::vector<std::string>{"3", "folder:/x"}));
  EXPECT_EQ(a->forget, std::vector<std::string>{"f"});
  EXPECT_EQ(a->code, "C");
  EXPECT_TRUE(a->yes && a->history);
  // `url` is an optional, so in this chain false means that it was not given.
  EXPECT_FALSE(a->force || a->no_configs || a->reset_excluded || a->url);
  EXPECT_TRUE(a->include.empty());

  // Nothing is required for a backup: the bare command parses and leaves the lists empty.
  auto empty = decode_backup_args(matches({"backup"}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->folders.empty());
  // A folder named like a subcommand is a folder.
  EXPECT_EQ(decode_backup_args(matches({"backup", "list"}))->folders, std::vector<std::string>{"list"});
}

// "-yv" must set two flags, and "a=stop" must keep its own '='. "--url=" has to arrive as an empty
// string, unlike the absent url of the bare "list" below.
TEST(CommandLine, RestoreListDeleteSelfcheckDerive) {
  auto r = decode_restore_args(
      matches({"restore", "abcd-efgh", "--on-conflict", "skip", "-yv", "--target", "/t", "--item-policy",
               "a=stop", "--item-policy", "b=skip", "--no-repos", "--url="}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "abcd-efgh");
  EXPECT_EQ(r->on_conflict, ConflictPolicy::Skip);
  EXPECT_TRUE(r->yes && r->verbose && r->no_repos);
  EXPECT_FALSE(r->allow_redirect || r->no_configs || r->no_history || r->no_extensions);
  EXPECT_EQ(r->target, "/t");
  EXPECT_EQ(r->url, "");
  EXPECT_EQ(r->item_policy, (std::vector<std::string>{"a=stop", "b=skip"}));

  auto l = decode_list_args(matches({"list"}));
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->code || l->url);
  EXPECT_EQ(decode_list_args(matches({"list", "--url", "http://x", "C"}))->code, "C");

  auto d = decode_delete_args(matches({"delete", "-y", "C"}));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->yes);
  EXPECT_EQ(d->code, "C");

  // A value of one blank passes through parser and decoder untrimmed.
  auto s = decode_selfcheck_args(matches({"selfcheck", "--offline", "--url", " "}));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->offline);
  EXPECT_EQ(s->url, " ");

  EXPECT_EQ(decode_derive_args(matches({"derive", "x y"}))->code, "x y");
  // These Matches are made by hand, as the parser would refuse "derive" without a code. The
  // decoder then reports the gap itself, by the id "code" and not by the form "<CODE>".
  EXPECT_EQ(decode_derive_args(Matches{"derive", {}}).error(),
            "the following required argument was not provided: code");
}

// Policy names are matched whole and with case; anything else, the empty text included, gives no
// policy. The ids of "delete" are compared in order, so moving an entry in its table fails here.
TEST(CommandLine, ConflictPolicyNamesAndGroups) {
  EXPECT_EQ(parse_conflict_policy("backup"), ConflictPolicy::Backup);
  EXPECT_EQ(parse_conflict_policy("stop"), ConflictPolicy::Stop);
  EXPECT_EQ(parse_conflict_policy("Backup"), std::nullopt);
  EXPECT_EQ(parse_conflict_policy(""), std::nullopt);
  EXPECT_EQ(collect_group_arg_ids(build_cli(), "delete"), (std::vector<std::string>{"code", "yes", "url"}));
}

}  // namespace
}  // namespace carrivo::cli

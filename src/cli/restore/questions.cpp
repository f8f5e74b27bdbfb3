/*
 * Turns typed answers into restore decisions; the reader and the writer are passed in, so the loop
 * needs no console.
 */
#include "cli/restore/questions.hpp"

#include <string>

#include "core/text/text.hpp"

namespace carrivo::cli::restore_cmd {

bool is_yes_answer(std::string_view answer) { return is_yes(YesQuestion::ApplyRestore, answer); }

Result<std::optional<ConflictPolicy>> ask_conflict_policy(const AskLine& ask, const TextWriter& out) {
  for (;;) {
    auto answer = ask(kConflictQuestion);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // End of input must be caught before the text is read below. It quits, while an empty line
    // picks the default, Backup.
    if (!*answer) return std::optional<ConflictPolicy>{};
    const std::string a = text::ascii_lowercase(**answer);
    if (a.empty() || a == "b" || a == "backup") return std::optional<ConflictPolicy>{ConflictPolicy::Backup};
    if (a == "s" || a == "skip") return std::optional<ConflictPolicy>{ConflictPolicy::Skip};
    if (a == "q" || a == "quit") return std::optional<ConflictPolicy>{};
    out("Please answer b, s or q.\n");
  }
}

}  // namespace carrivo::cli::restore_cmd

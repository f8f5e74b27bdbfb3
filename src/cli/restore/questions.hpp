// The restore's questions: the yes test of "Apply? [y/N] " and the conflict question, which is
// asked again until it gets an answer it knows.
#pragma once

#include <optional>
#include <string_view>

#include "cli/args.hpp"
#include "cli/prompt.hpp"
#include "core/error/error.hpp"

namespace carrivo::cli::restore_cmd {

inline constexpr std::string_view kConflictQuestion =
    "Existing files differ. [b]ackup then overwrite (default) / [s]kip / [q]uit? ";

// The yes of "Apply? [y/N] ": "y" or "yes" in any ASCII letter case.
bool is_yes_answer(std::string_view answer);

// The default policy the user chose, or nothing for quit (end of input counts as quit).
using AskLine = std::function<PromptResult(std::string_view question)>;
Result<std::optional<ConflictPolicy>> ask_conflict_policy(const AskLine& ask, const TextWriter& out);

}  // namespace carrivo::cli::restore_cmd

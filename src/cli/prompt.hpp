// Every question the program asks at the console: print it, read one line, hand back the answer
// trimmed, or tell that standard input is at its end.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "platform/io_error.hpp"

namespace carrivo::cli {

// An answer (possibly empty: the user only pressed Enter), or nothing when standard input was at its
// end; an error ("cannot read from the terminal") when reading failed.
using PromptResult = Result<std::optional<std::string>>;

// Prints `question` unchanged on standard output (no line end), flushes, and reads one line.
PromptResult prompt_line(std::string_view question);

using LineReader = std::function<platform::IoResult<std::optional<std::string>>()>;
using TextWriter = std::function<void(std::string_view)>;
// prompt_line over any writer and line reader.
PromptResult prompt_line_with(std::string_view question, const TextWriter& write, const LineReader& read);

// The questions a yes answers. Which answers count as yes differs from question to question, on
// purpose: each rule is kept here, by the name of its question, and nowhere else.
enum class YesQuestion {
  // "Back up the ticked items? [Y/n/e] ": empty (yes is the default), or "y" or "yes" in any case.
  BackUpTicked,
  // "Replace the stored backup with this one? [y/N] ": "y", "Y", "yes", "Yes" or "YES".
  ReplaceBackup,
  // "Remove that unfinished upload and its data? [y/N] ": exactly "y", "Y" or "yes".
  RemoveUnfinishedUpload,
  // "Apply? [y/N] ": "y" or "yes" in any ASCII letter case.
  ApplyRestore,
};
// Whether the answer (as prompt_line gives it: trimmed) is a yes to the question.
bool is_yes(YesQuestion question, std::string_view answer);

}  // namespace carrivo::cli

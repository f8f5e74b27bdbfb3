/*
 * Asks a question and turns the reply into trimmed text, nothing at end of input, or an error.
 * prompt_line only supplies the console's writer and reader; prompt_line_with does the work and so
 * runs on fakes as well. is_yes then judges text that is already trimmed.
 */
#include "cli/prompt.hpp"

#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

#include "platform/console.hpp"

namespace carrivo::cli {

PromptResult prompt_line_with(std::string_view question, const TextWriter& write, const LineReader& read) {
  write(question);
  auto line = read();
  if (!line) return std::unexpected(Error::context("cannot read from the terminal", line.error()));
  // Must precede the reads of **line below, as there is no string at end of input.
  if (!line->has_value()) return std::optional<std::string>{};
  if (!text::is_valid_utf8(**line))
    return std::unexpected(
        Error::context("cannot read from the terminal", Error::msg("stream did not contain valid UTF-8")));
  return std::optional<std::string>{std::string(text::trim_unicode_space(**line))};
}

// Does not trim: "y " is no yes to any question.
bool is_yes(YesQuestion question, std::string_view a) {
  switch (question) {
    case YesQuestion::BackUpTicked: {
      const std::string lower = text::lowercase(a);
      return lower.empty() || lower == "y" || lower == "yes";
    }
    case YesQuestion::ReplaceBackup:
      return a == "y" || a == "Y" || a == "yes" || a == "Yes" || a == "YES";
    case YesQuestion::RemoveUnfinishedUpload:
      return a == "y" || a == "Y" || a == "yes";
    case YesQuestion::ApplyRestore: {
      const std::string lower = text::ascii_lowercase(a);
      return lower == "y" || lower == "yes";
    }
  }
  return false;
}

PromptResult prompt_line(std::string_view question) {
  return prompt_line_with(
      question,
      [](std::string_view q) {
        // The question has no line end, so it is flushed before the read starts waiting.
        platform::console::write_stdout(q);
        platform::console::flush_stdout();
      },
      [] { return platform::console::read_stdin_line(); });
}

}  // namespace carrivo::cli

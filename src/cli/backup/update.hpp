// Before an update replaces a stored backup: the comparison with the stored manifest shown, its
// refusals that --force lets through, and the replace question.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/prompt.hpp"
#include "core/error/error.hpp"
#include "core/manifest/manifest.hpp"

namespace carrivo::cli::backup {

enum class UpdateDecision { Proceed, Unchanged };

struct CompareIo {
  TextWriter out;  // the comparison and its notes
  TextWriter err;  // the refusal lines and the --force line
  std::function<PromptResult(std::string_view)> ask;
  // Why this run captured no extension lists, when it did not.
  std::optional<std::string> extension_note;
};

// extension_note: why this run captured no editor extension lists, if it did not.
Result<UpdateDecision> compare_with_stored(const manifest::Manifest& stored, const manifest::Manifest& fresh,
                                           bool force, bool yes, std::optional<std::string> extension_note);
Result<UpdateDecision> compare_with_stored_with(const manifest::Manifest& stored, const manifest::Manifest& fresh,
                                                bool force, bool yes, const CompareIo& io);

}  // namespace carrivo::cli::backup

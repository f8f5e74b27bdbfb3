// Fuzz target: any text as a stored path of a backup, a path typed by the user or named by an
// environment variable, or a name shown on the console. The checks and the path grammar must
// never crash; a path that passes both checks must be a plain relative path of plain names; the
// display filters must give well-formed UTF-8 without a control character (display_text
// also without anything it refuses), and the cuts must never grow a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/paths/components.hpp"
#include "core/paths/paths.hpp"
#include "core/paths/stored_path.hpp"
#include "core/text/display.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace {

using namespace carrivo;

void check_display(const std::string& out, bool strict) {
  if (text::to_valid_utf8(out) != out) std::abort();
  text::for_each_char(out, [&](char32_t c, std::string_view) {
    if (text::is_control_char(c)) std::abort();
    if (strict && !text::is_displayable_char(c)) std::abort();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto stored = paths::check_stored_path(input);
  if (!stored) {
    const auto windows = paths::check_windows_name(input);
    if (!windows) {
      // Accepted: relative, no empty, "." or ".." step, no backslash, colon or control character.
      if (input.empty() || input.front() == '/' || input.find('\\') != std::string_view::npos ||
          input.find(':') != std::string_view::npos || input.find("//") != std::string_view::npos ||
          input.back() == '/')
        std::abort();
      for (const auto& c : paths::split_path(input, paths::PathStyle::Windows))
        if (c.kind != paths::ComponentKind::Name) std::abort();
    }
  }

  for (auto style : {paths::PathStyle::Windows, paths::PathStyle::Posix}) {
    (void)paths::is_absolute(input, style);
    const std::string lexical = paths::lexical_normalize(input, style);
    // The clean form has no "." step left.
    for (const auto& c : paths::split_path(lexical, style))
      if (c.kind == paths::ComponentKind::CurDir) std::abort();
    (void)paths::lowercase_components(input, style);
  }

  check_display(text::sanitize_for_terminal(input), false);
  check_display(text::display_text(input), true);
  const std::string cut = text::char_prefix(input, 7);
  if (text::to_valid_utf8(cut) != cut) std::abort();
  const std::string kept = text::printable_prefix(input, 7);
  check_display(kept, false);
  if (text::digits_only(input).size() > size) std::abort();
  (void)text::lowercase(input);
  return 0;
}

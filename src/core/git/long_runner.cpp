#include "core/git/long_runner.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/git/output_text.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::git {
namespace {

using platform::process::Child;
using platform::process::Stdio;

constexpr auto kPollInterval = std::chrono::milliseconds(15);

std::string read_all_stdout(Child& child) {
  std::string out;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = child.read_stdout(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::string read_capped_stderr(Child& child) {
  std::string kept;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = child.read_stderr(buf);
    if (!n || *n == 0) return kept;
    const std::size_t room = kLongRunStderrLimit - kept.size();
    kept.append(reinterpret_cast<const char*>(buf.data()), std::min(room, *n));
  }
}

std::string escape_control_chars(std::string_view joined) {
  std::string out;
  std::size_t chars = 0;
  text::for_each_char(joined, [&](char32_t c, std::string_view bytes) {
    // The limit counts the characters written, so an escape that starts just before it may take
    // the text a few characters past 300.
    if (chars >= 300) return;
    if (text::is_control_char(c)) {
      const std::string escaped = fmt::format("\\u{{{:X}}}", static_cast<std::uint32_t>(c));
      out += escaped;
      chars += escaped.size();
    } else {
      out.append(bytes);
      ++chars;
    }
  });
  return out;
}

}  // namespace

std::expected<GitRunResult, std::string> run_git_long(platform::process::SpawnOptions command,
                                                      std::optional<std::span<const std::uint8_t>> input,
                                                      std::chrono::nanoseconds limit, const CancelView& cancel) {
  command.stdin_mode = input ? Stdio::Pipe : Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  command.new_group = true;
  auto spawned = Child::spawn(command);
  if (!spawned) return std::unexpected(fmt::format("cannot run git: {}", platform::system_text(spawned.error())));
  Child child = std::move(*spawned);

  GitRunResult result;
  std::thread writer;
  std::thread out_reader;
  std::thread err_reader;
  std::string out;
  std::string err;
  try {
    if (input) {
      writer = std::thread([&child, data = *input] {
        (void)child.write_stdin(data);
        child.close_stdin();
      });
    }
    out_reader = std::thread([&] { out = read_all_stdout(child); });
    err_reader = std::thread([&] { err = read_capped_stderr(child); });
  } catch (const std::system_error& e) {
    // Without its readers the run cannot be watched: end it and say so.
    (void)child.kill();
    (void)child.wait();
    for (std::thread* t : {&writer, &out_reader, &err_reader})
      if (t->joinable()) t->join();
    return std::unexpected(fmt::format("cannot run git: {}", e.what()));
  }
  const auto start = std::chrono::steady_clock::now();

  bool end_tree = false;
  for (;;) {
    auto polled = child.wait_for(std::chrono::milliseconds(0));
    if (!polled) break;  // the state cannot be asked: leave the child alone, report no status
    if (*polled) {
      result.status = (*polled)->code;
      break;
    }
    if (is_cancelled(cancel)) {
      result.cancelled = true;
      end_tree = true;
      break;
    }
    if (std::chrono::steady_clock::now() - start > limit) {
      result.timed_out = true;
      end_tree = true;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  if (end_tree) {
    // The child leads its own group (a job object on Windows): ending it ends everything git
    // started, as taskkill /T would, without depending on taskkill being there.
    (void)child.kill();
    if (auto waited = child.wait()) result.status = waited->code;
  }
  if (writer.joinable()) writer.join();
  out_reader.join();
  err_reader.join();
  result.stdout_bytes = std::move(out);
  result.stderr_text = text::to_valid_utf8(err);
  return result;
}

std::vector<std::string_view> strip_hint_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split_lines(text)) {
    line = text::trim_unicode_space(line);
    if (!line.empty() && !line.starts_with("hint:")) lines.push_back(line);
  }
  return lines;
}

std::string git_step_error_text(const GitRunResult& result) {
  if (result.cancelled) return "cancelled";
  if (result.timed_out) return "timed out";
  const auto lines = strip_hint_lines(result.stderr_text);
  std::string joined;
  for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
    if (!joined.empty()) joined += " / ";
    joined += lines[i];
  }
  std::string text = escape_control_chars(joined);
  if (!text.empty()) return text;
  if (result.status) return fmt::format("git exited with {}", *result.status);
  return "git was stopped by a signal";
}

}  // namespace carrivo::git

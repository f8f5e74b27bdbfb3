// A stand-in for an outside program (git, a git hook) in tests, the same on every OS. It runs the
// steps of the file named like itself with ".script" in place of ".exe" (a copy of this program
// under another name is thus another stand-in), one step a line:
//
//   out TEXT / err TEXT          TEXT to standard output / error
//   out-repeat N TEXT            TEXT N times to standard output ("forever": until nobody reads)
//   err-repeat N TEXT            the same to standard error
//   append FILE TEXT             TEXT at the end of FILE
//   sleep SECONDS
//   exit CODE
//   exec PROGRAM                 PROGRAM with this run's arguments and streams; ends with its code
//   background STEP              STEP in a copy of this program that is left running on the same streams
//   background-pid FILE STEP     the same, with that copy's process id written to FILE
//   when PATTERN STEP            STEP only when the arguments, joined by spaces, match PATTERN (* is any text)
//
// In TEXT (not in FILE or PROGRAM), \n \r \t \\ and \xHH stand for their bytes, ${*} for the arguments joined by spaces,
// ${0} for the program as started and ${NAME} for an environment variable (empty when unset).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace {

namespace console = carrivo::platform::console;
namespace fs = carrivo::platform::fs;
namespace process = carrivo::platform::process;

struct Run {
  std::string self;               // this program's file
  std::vector<std::string> argv;  // as started, the program first
  std::string joined() const {
    std::string s;
    for (std::size_t i = 1; i < argv.size(); ++i) s += (i > 1 ? " " : "") + argv[i];
    return s;
  }
};

[[noreturn]] void fail(std::string_view why) {
  console::write_stderr("stand-in: " + std::string(why) + "\n");
  std::exit(97);
}

// Program and file names keep their backslashes (Windows paths): `escapes` is off for them.
std::string expand(const Run& run, std::string_view text, bool escapes = true) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && escapes && i + 1 < text.size()) {
      const char n = text[++i];
      if (n == 'n') out += '\n';
      else if (n == 'r') out += '\r';
      else if (n == 't') out += '\t';
      else if (n == 'x' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else out += n;
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      const std::size_t end = text.find('}', i);
      if (end == std::string_view::npos) fail("unclosed ${");
      const std::string name(text.substr(i + 2, end - i - 2));
      if (name == "*") out += run.joined();
      else if (name == "0") out += run.argv[0];
      else out += carrivo::platform::get_env(name).value_or("");
      i = end;
    } else {
      out += c;
    }
  }
  return out;
}

bool matches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (std::size_t i = 0; i <= text.size(); ++i)
      if (matches(pattern.substr(1), text.substr(i))) return true;
    return false;
  }
  return !text.empty() && pattern[0] == text[0] && matches(pattern.substr(1), text.substr(1));
}

std::pair<std::string_view, std::string_view> word(std::string_view s) {
  const std::size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

void repeat(bool to_err, std::string_view count, const std::string& text) {
  const bool forever = count == "forever";
  std::uint64_t left = forever ? 0 : std::stoull(std::string(count));
  std::string block;
  while (block.size() < 65536 && !text.empty()) block += text;
  const std::uint64_t per_block = text.empty() ? 0 : block.size() / text.size();
  while ((forever || left > 0) && per_block > 0) {
    const std::uint64_t n = forever ? per_block : std::min(left, per_block);
    const std::string_view part(block.data(), n * text.size());
    to_err ? console::write_stderr(part) : console::write_stdout(part);
    if (!forever) left -= n;
    if (!to_err && console::stdout_ended()) std::exit(1);
  }
}

void step(const Run& run, std::string_view line) {
  auto [verb, rest] = word(line);
  if (verb == "out") {
    console::write_stdout(expand(run, rest));
  } else if (verb == "err") {
    console::write_stderr(expand(run, rest));
  } else if (verb == "out-repeat" || verb == "err-repeat") {
    auto [count, text] = word(rest);
    repeat(verb == "err-repeat", count, expand(run, text));
  } else if (verb == "append") {
    auto [file, text] = word(rest);
    const fs::Path path = fs::path_from_utf8(expand(run, file, false));
    const std::string before = fs::is_missing(path) ? std::string() : fs::read_file(path).value_or("");
    if (!fs::write_file(path, before + expand(run, text))) fail("cannot write " + std::string(file));
  } else if (verb == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(std::string(rest))));
  } else if (verb == "exit") {
    const std::string code = expand(run, rest);
    std::exit(code.empty() ? 0 : std::stoi(code));
  } else if (verb == "exec") {
    process::SpawnOptions o;
    o.argv = run.argv;
    o.argv[0] = expand(run, rest, false);
    auto child = process::Child::spawn(o);
    if (!child) fail("cannot start " + o.argv[0] + ": " + child.error().message);
    auto status = child->wait();
    std::exit(status && status->code ? *status->code : 98);
  } else if (verb == "background" || verb == "background-pid") {
    std::string_view file;
    if (verb == "background-pid") std::tie(file, rest) = word(rest);
    process::SpawnOptions o;
    o.argv = {run.self, "--stand-in-step", std::string(rest)};
    auto child = process::Child::spawn(o);
    if (!child) fail("cannot start the background step: " + child.error().message);
    if (!file.empty() && !fs::write_file(fs::path_from_utf8(expand(run, file, false)), std::to_string(child->pid()) + "\n"))
      fail("cannot write " + std::string(file));
    // Left running past this process on purpose: it is what a program leaves behind.
    (void)new process::Child(std::move(*child));
  } else if (verb == "when") {
    auto [pattern, then] = word(rest);
    if (matches(pattern, run.joined())) step(run, then);
  } else if (!verb.empty()) {
    fail("unknown step " + std::string(verb));
  }
}

}  // namespace

int main(int argc, char** argv) {
  console::open_missing_standard_streams();
  Run run;
  run.argv = console::command_line_args(argc, argv);
  auto self = process::current_program();
  if (!self) fail("cannot find this program: " + self.error().message);
  run.self = fs::path_to_utf8(*self);
  if (run.argv.size() == 3 && run.argv[1] == "--stand-in-step") {
    const std::string one = run.argv[2];
    run.argv.resize(1);
    step(run, one);
    return 0;
  }
  std::string name = run.self;
  if (name.size() > 4 && (name.ends_with(".exe") || name.ends_with(".EXE"))) name.resize(name.size() - 4);
  auto script = fs::read_file(fs::path_from_utf8(name + ".script"));
  if (!script) fail("cannot read " + name + ".script: " + script.error().message);
  std::string_view rest = *script;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    step(run, line);
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return 0;
}

// The console: the program's arguments, its three standard streams, and whether they are terminals.
// Output is written straight to the stream (no buffer of ours), so standard output and standard
// error keep their order and nothing is lost when the process ends at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"

namespace carrivo::platform::console {

// Called first in main: each of the three standard streams that the program was started without
// is opened on the null device. A closed descriptor 0 would otherwise be handed to the next file or
// socket the program opens, and a question would read the program's own connection.
void open_missing_standard_streams();

// Called first in main too: a reader that closes standard output early (`carrivo backup | head`)
// must not end the process before its clean-up, so a write to a closed pipe fails instead of
// raising SIGPIPE (ignored here; Windows has no such signal, its write just fails).
void keep_running_when_output_closes();

// The process arguments as UTF-8, the program path first. POSIX passes argv through unchanged;
// Windows reads the UTF-16 command line instead of argv.
std::vector<std::string> command_line_args(int argc, char** argv);

// Writes everything; a failure (a closed pipe, a full disk) is ignored, as output of a console
// program has nowhere else to go. After a failed write the stream counts as ended: later text for
// it is dropped and the run goes on.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
// True once a write to standard output has failed (its reader went away): a program that writes
// without end stops there.
bool stdout_ended();
// Pushes out what the OS holds for standard output; failures are ignored.
void flush_stdout();

// Reads one line from standard input: every byte up to and including the first '\n', or up to the
// end of input. Nothing beyond that line is taken from the stream, so a later call (or a later
// process sharing the stream) gets the next line. Nothing when the input was already at its end.
// Of a line longer than kMaxLineKept (console_line.hpp) only its start and its line end are kept.
IoResult<std::optional<std::string>> read_stdin_line();

bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();

}  // namespace carrivo::platform::console

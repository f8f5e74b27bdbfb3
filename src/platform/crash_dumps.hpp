// Crash dumps of this process: a dump of a process that holds keys would put the code and the keys
// in a file on disk (a core file, a crash report), where they outlive every wipe of the program.
#pragma once

namespace carrivo::platform {

// Switches off core dumps (a core size limit of 0, and not dumpable: no core, and no attaching by
// another process of the same user) here; crash dialogs and the heap in crash reports on Windows,
// and error reporting for this program. For the whole rest of the process's life. Best effort: a
// failure leaves the process as it was.
void disable_crash_dumps() noexcept;

}  // namespace carrivo::platform

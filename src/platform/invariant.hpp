// The stop of the process on a broken internal invariant.
#pragma once

namespace carrivo::platform {

// Writes "internal error: <expectation>" on standard error and aborts. For programming errors
// only, never for bad input: nothing is returned to a caller that could report it.
[[noreturn]] void invariant_failed(const char* expectation);

}  // namespace carrivo::platform

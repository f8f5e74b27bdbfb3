// The delete command's cleanup of an unfinished local upload.
#pragma once

#include <string_view>

namespace carrivo::cli {

// Removes the resume record of `lookup_id` with the file it names, and the pending backup file of
// the id. Never fails and prints nothing: what is already gone is fine.
void discard_pending_upload(std::string_view lookup_id);

}  // namespace carrivo::cli

#pragma once
#include <string>

#include "platform/error.h"

// The whole file; an error naming the path otherwise. `missing` is set when the
// file does not exist.
Result<std::string> readFile(const std::string& path, bool* missing = nullptr);
// Writes path atomically and durably: path.tmp (given mode) is written and
// flushed, renamed over path, and the folder flushed, so a crash at any moment
// leaves either the old or the new content.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);

#pragma once
// Data protection for the current operating-system user: the bytes are sealed
// with AES-256-GCM under a random key kept in a key file that only this user
// may read. Data sealed by another user, under another key, or damaged, fails
// to open. Empty input passes through unchanged.
#include <string>
#include <string_view>

#include "platform/error.h"

// Seals data with the key in keyPath, creating the key file (mode 0600) when missing.
Result<std::string> protect(const std::string& keyPath, std::string_view data);
// Opens sealed bytes; never creates a key.
Result<std::string> unprotect(const std::string& keyPath, std::string_view sealed);

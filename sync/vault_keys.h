#pragma once
// The two keys of a sync account, both derived from its e-mail address and
// password: one seals the vault, the other proves the password to the service.
#include <string>
#include <string_view>

#include "platform/error.h"

struct VaultKeys {
  std::string enc;   // 32 bytes; seals and opens the vault blob
  std::string auth;  // 32 bytes; sent at sign-in, never stored
};

constexpr int kSyncIterations = 310000;

// The address as the account knows it: Unicode white space removed at both
// ends, every letter lower-cased.
std::string normaliseEmail(std::string_view email);

// PBKDF2 (RFC 8018) with HMAC-SHA-256.
Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                 size_t length);

// The password's bytes are used exactly as typed.
Result<VaultKeys> deriveKeys(std::string_view email, std::string_view password);

#pragma once
// The sealed vault blob, one format for sync and backup, shared with the phone
// app: base64 of nonce (12 bytes), AES-GCM ciphertext of the gzip stream of the
// plaintext, and the 16-byte tag.
#include <string>
#include <string_view>

#include "platform/error.h"

// Every blob that is not authentic under the key opens with this text.
inline constexpr std::string_view kDecryptFailed = "DECRYPT_FAILED";

// key: 16, 24 or 32 bytes (32 in this program); any other length is the cipher's
// key-size error.
Result<std::string> sealBlob(std::string_view key, std::string_view plaintext);
// "DECRYPT_FAILED" for text that is not base64, too short or not authentic; the
// decompressor's text for an authentic but damaged gzip stream.
Result<std::string> openBlob(std::string_view key, std::string_view blob);

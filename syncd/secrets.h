#pragma once
// The service's handling of secrets: session tokens are handed out once and kept
// only as SHA-256 digests; authentication keys are kept only as salted digests
// and compared in constant time.
#include <optional>
#include <string>
#include <string_view>

namespace syncd {

// SHA-256 of the bytes.
std::string sha256(std::string_view bytes);

// A new session token: 32 random bytes as 64 lower-case hexadecimal characters.
std::string newToken();

// Digest under which a token is stored and looked up.
std::string tokenDigest(std::string_view token);

// A fresh per-account salt.
std::string newSalt();

// Digest of an authentication key under an account's salt. The key is itself the
// output of a slow derivation on the client (32 uniformly random bytes), so a
// fast salted digest is enough to make the stored value useless to a thief.
std::string authDigest(std::string_view salt, std::string_view authKey);

// Equality that takes the same time wherever the inputs differ.
bool sameBytes(std::string_view a, std::string_view b);

// The 32 bytes of an authentication key given as standard base64 with padding
// (44 characters), or nothing when the text is anything else.
std::optional<std::string> decodeAuthKey(std::string_view text);

}  // namespace syncd

#pragma once
// Standard base64 (RFC 4648 section 4: "+" and "/", "=" padding), the text form
// of keys, salts and sealed blobs.
#include <optional>
#include <string>
#include <string_view>

std::string base64Encode(std::string_view bytes);
// Strict decoding: whole groups of four, padding only at the end, nothing but
// the alphabet (no white space); nothing for any other text.
std::optional<std::string> base64Decode(std::string_view text);

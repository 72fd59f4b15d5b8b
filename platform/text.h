#pragma once
// Unicode text helpers over UTF-8 (ICU underneath).
#include <string>
#include <string_view>

// Each code point mapped by Unicode simple lower-case mapping; invalid bytes
// become U+FFFD.
std::string lowerUnicode(std::string_view s);
// Unicode white space removed at both ends.
std::string trimUnicodeSpace(std::string_view s);
// ASCII-only trims, for protocol texts.
std::string_view trimChars(std::string_view s, std::string_view chars);

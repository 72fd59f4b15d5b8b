/*
 * Renders a byte string as a double-quoted literal for error messages. Quotes, backslashes and
 * common control characters get C-style escapes, and printable ASCII passes through. Other bytes
 * become \xNN unless they start a well-formed UTF-8 sequence.
 */
#include "ssh/quoted.h"

#include <cstdint>

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
    }
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(char(c));
      continue;
    }
    // Well-formed multi-byte UTF-8 stays as it is; every other byte is escaped.
    size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool valid = len > 0 && c < 0xf5 && i + len <= s.size();
    // Each continuation byte must have the form 10xxxxxx.
    for (size_t k = 1; valid && k < len; ++k) valid = (uint8_t(s[i + k]) & 0xc0) == 0x80;
    if (valid) {
      out.append(s.substr(i, len));
      i += len - 1;
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out + "\"";
}

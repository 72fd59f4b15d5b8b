/*
 * Renders arbitrary bytes as a double-quoted, escaped literal. quotedText walks the input one
 * UTF-8 sequence at a time through decodeUtf8 and keeps printable code points as their original
 * bytes. Everything else is escaped by kind, with appendHex formatting the numeric escapes. An
 * invalid byte is consumed alone, so decoding picks up again at the very next byte.
 */
#include "ssh/quoted_text.h"

#include <unicode/uchar.h>

#include <cstdio>

namespace {
// One code point from the front of s and its length; -1 with length 1 for a byte
// that starts no valid sequence (overlong forms and surrogates included).
std::pair<int32_t, size_t> decodeUtf8(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // The lead byte sets the length: 0xC0–0xDF gives 2, 0xE0–0xEF gives 3, and 0xF0 and up gives 4.
  // A lone continuation byte 0x80–0xBF gives 0 and is rejected.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || s.size() < len) return {-1, 1};
  // Masks off the length marker bits. For len 2 the mask is 0x7F >> 2 = 0x1F, so lead byte 0xC3
  // contributes 3.
  int32_t cp = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {-1, 1};
    cp = cp << 6 | (b(i) & 0x3F);
  }
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin rejects overlong forms. For example, C0 80 decodes to 0, which is below the two-byte
  // minimum of 0x80, so it is reported as a single invalid byte.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

bool printable(int32_t cp) {
  if (cp == ' ') return true;
  // Letters, marks, numbers, punctuation and symbols pass. Separators other than ' ', controls,
  // format characters and unassigned code points fall through to be escaped.
  return (U_GET_GC_MASK(cp) &
          (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}
}  // namespace

std::string quotedText(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto [cp, len] = decodeUtf8(s);
    // Only the first byte is escaped; len is 1 here, so the following byte is tried as the start
    // of a fresh sequence.
    if (cp < 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += char(cp);
    } else if (printable(cp)) {
      out.append(s.substr(0, len));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < ' ' || cp == 0x7F)
            appendHex(out, "\\x", unsigned(cp), 2);
          else if (cp < 0x10000)
            appendHex(out, "\\u", unsigned(cp), 4);
          else
            appendHex(out, "\\U", unsigned(cp), 8);
      }
    }
    s.remove_prefix(len);
  }
  return out + "\"";
}

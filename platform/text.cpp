/*
 * Walks UTF-8 text one code point at a time with ICU macros, for lower-casing and trimming;
 * invalid byte sequences arrive as negative values and become U+FFFD or count as non-space.
 */
#include "platform/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace {
void appendUtf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, err);
  // A value that cannot be encoded appends nothing.
  if (!err) out.append(buf, size_t(n));
}

// Calls fn(codePoint, start, end) for each code point; invalid bytes give U_SENTINEL.
template <class F>
void eachCodePoint(std::string_view s, F fn) {
  int32_t i = 0, n = int32_t(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    fn(c, start, i);
  }
}
}  // namespace

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  eachCodePoint(s, [&](UChar32 c, int32_t, int32_t) {
    if (c < 0)
      appendUtf8(out, 0xFFFD);
    else if (c < 0x80)
      out += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    else
      appendUtf8(out, u_tolower(c));
  });
  return out;
}

std::string trimUnicodeSpace(std::string_view s) {
  // first == s.size() means no non-space code point has been seen; last is the end of the latest
  // one, so "  ab " yields the range [2, 4).
  size_t first = s.size(), last = 0;
  eachCodePoint(s, [&](UChar32 c, int32_t start, int32_t end) {
    // The white space set of Unicode's White_Space property.
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return;
    if (first == s.size()) first = size_t(start);
    last = size_t(end);
  });
  if (first == s.size()) return "";
  return std::string(s.substr(first, last - first));
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  size_t a = s.find_first_not_of(chars);
  // Only bytes are compared; the result views s and must not outlive it.
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(chars);
  return s.substr(a, b - a + 1);
}

#include "store/json_codec.h"

namespace codec {
namespace {

// Decodes one UTF-8 code point; returns 0xFFFD and advances one byte on bad input.
char32_t next(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  if (n < 0 || i + n >= s.size() + (n == 0 ? 1 : 0)) {
    ++i;
    return n == 0 ? c : 0xFFFD;
  }
  char32_t cp = n == 0 ? c : c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += n + 1;
  return cp;
}

char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c == 0x212A) return 'k';  // Kelvin sign
  if (c == 0x017F) return 's';  // long s
  return c;
}

}  // namespace

bool keyEquals(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (fold(next(a, i)) != fold(next(b, j))) return false;
  return i == a.size() && j == b.size();
}

std::string encode(const json::value& v) {
  std::string raw = json::serialize(v);
  // "<", ">" and "&" can only occur inside strings, so a plain pass is exact.
  std::string out;
  out.reserve(raw.size() + 16);
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<json::value> parseFirst(std::string_view text) {
  json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) {
    p.finish(ec);
  }
  if (ec || !p.done()) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return failure("EOF");
    return failure("invalid JSON: " + (ec ? ec.message() : std::string("unexpected end of input")));
  }
  return p.release();
}

}  // namespace codec

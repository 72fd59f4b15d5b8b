/*
 * Implements the text side of the codec. A lenient UTF-8 decoder serves both case-folded key
 * comparison and the string escaper, writeValue walks a parsed JSON tree into compact text through
 * writeString, and parseFirst reads only the leading value of a text. Invalid bytes never stop the
 * work: each one is consumed singly and becomes U+FFFD.
 */
#include "store/json_codec.h"

namespace codec {
namespace {

// Decodes one UTF-8 code point; returns 0xFFFD and advances one byte on bad input.
char32_t next(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  // n counts continuation bytes from the lead byte: 110xxxxx gives 1, 1110xxxx 2 and 11110xxx 3,
  // while a stray continuation byte or 0xF8 and above gives -1.
  int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  // The bound also catches a lead byte whose continuation bytes would run past the end; for ASCII
  // the added 1 keeps the test false. Example: a lone C3 as the last byte gives U+FFFD.
  if (n < 0 || i + n >= s.size() + (n == 0 ? 1 : 0)) {
    ++i;
    return n == 0 ? c : 0xFFFD;
  }
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three and 0x07 for
  // four.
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

// Lower-cases ASCII; the two other code points are signs whose simple case folding gives an ASCII
// letter.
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
  // Both texts must be used up, so a key that is a prefix of another does not match.
  return i == a.size() && j == b.size();
}

void writeString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t start = i;
      char32_t cp = next(s, i);
      // A U+FFFD that came from its own three real bytes is copied as written; any other U+FFFD
      // stands for an invalid byte and is escaped.
      if (cp == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
        out += "\\ufffd";
      } else if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.data() + start, i - start);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

void writeValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case json::kind::double_:
      // Doubles are the one kind left to the library's serializer.
      out += json::serialize(v);
      break;
    case json::kind::string:
      writeString(out, std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        writeValue(out, item);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        writeString(out, std::string_view(kv.key().data(), kv.key().size()));
        out += ':';
        writeValue(out, kv.value());
      }
      out += '}';
      break;
    }
  }
}

std::string encode(const json::value& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

Result<json::value> parseFirst(std::string_view text) {
  json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  // write_some stops after the first complete value; finish runs only when the text ends inside a
  // value, either completing a bare number such as "123" or reporting the error.
  if (!ec && !p.done()) {
    p.finish(ec);
  }
  if (ec || !p.done()) {
    // Empty or blank input reports EOF instead of a syntax error.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return failure("EOF");
    return failure("invalid JSON: " + (ec ? ec.message() : std::string("unexpected end of input")));
  }
  return p.release();
}

}  // namespace codec

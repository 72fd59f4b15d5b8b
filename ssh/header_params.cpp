/*
 * Parses a header value and its parameters. The main value is taken before the first semicolon.
 * Key=value pairs are then read as tokens or quoted strings into a raw map. A second pass folds
 * starred names into decoded values. Parameter names and the value are lowercased.
 */
#include "ssh/header_params.h"

#include <optional>

#include "platform/text.h"

namespace {
// These separators end a token, and the same set decides which characters a backslash may escape
// inside a quoted string.
constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";

bool tokenChar(char c) {
  return static_cast<unsigned char>(c) > 0x20 && c != 0x7F &&
         kSpecials.find(c) == std::string_view::npos;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && tokenChar(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

std::optional<std::string> value(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string_view t = token(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // Only a special character is unescaped: "a\"b" gives a"b, but "C:\temp" stays C:\temp because
    // t is not special.
    if (c == '\\' && i + 1 < s.size() && kSpecials.find(s[i + 1]) != std::string_view::npos)
      c = s[++i];
    out += c;
  }
  return std::nullopt;  // no closing quote
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A % needs two more characters. For "ab%4" with i=2, i+2 is 4, which equals the size, so
    // decoding fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded text, in UTF-8 or US-ASCII only.
std::optional<std::string> decodeExtended(std::string_view v) {
  size_t q1 = v.find('\'');
  // q2 stays npos when there is no first quote, so a missing first or second quote both fail.
  size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = lowerAscii(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  // The language tag between the quotes is skipped.
  return percentDecode(v.substr(q2 + 1));
}

// The value of name from its RFC 2231 pieces, when it has any.
std::optional<std::string> extendedValue(const std::map<std::string, std::string>& raw,
                                         const std::string& name) {
  // A single name* wins outright and is never combined with numbered pieces.
  if (auto it = raw.find(name + "*"); it != raw.end()) return decodeExtended(it->second);
  std::string out;
  bool any = false;
  // Pieces are joined from name*0 upward and stop at the first missing number, so name*0 and
  // name*2 without name*1 yield only piece 0.
  for (int n = 0;; ++n) {
    std::string key = name + "*" + std::to_string(n);
    if (auto it = raw.find(key + "*"); it != raw.end()) {
      // Only piece 0 carries charset'lang'; later starred pieces are plain percent-encoding.
      auto piece = n == 0 ? decodeExtended(it->second) : percentDecode(it->second);
      if (!piece) return std::nullopt;
      out += *piece;
    } else if (auto plain = raw.find(key); plain != raw.end()) {
      out += plain->second;
    } else {
      break;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}
}  // namespace

HeaderValue parseHeaderValue(std::string_view s) {
  HeaderValue out;
  // With no semicolon, substr(0, npos) takes the whole string as the value.
  size_t semi = s.find(';');
  out.value = lowerAscii(trimChars(s.substr(0, semi), " \t"));
  s = semi == std::string_view::npos ? std::string_view() : s.substr(semi);

  std::map<std::string, std::string> raw;
  for (;;) {
    skipSpace(s);
    if (s.empty() || s.front() != ';') break;
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty()) break;  // a trailing semicolon
    std::string key = lowerAscii(token(s));
    skipSpace(s);
    // A missing key or '=' ends parsing, and the parameters read so far are kept.
    if (key.empty() || s.empty() || s.front() != '=') break;
    s.remove_prefix(1);
    skipSpace(s);
    auto v = value(s);
    if (!v) break;
    // emplace keeps the first of duplicate keys.
    raw.emplace(key, std::move(*v));
  }

  for (const auto& [key, v] : raw) {
    size_t star = key.find('*');
    // Map order is sorted, so a plain "filename" comes before "filename*" or "filename*0". Its
    // emplace runs first, and the decoded value assigned later overwrites it; if decoding fails,
    // the plain value remains.
    if (star == std::string::npos) {
      out.params.emplace(key, v);
      continue;
    }
    std::string name = key.substr(0, star);
    if (auto decoded = extendedValue(raw, name)) out.params[name] = *decoded;
  }
  return out;
}

/*
 * Splits a request target into its path and query parameters and percent-decodes their parts. The
 * same decoder serves form bodies. Each lookup decodes the key before comparing it and stops at
 * the first match.
 */
#include <cctype>

#include "app/http.h"

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls fn(key, value) for each parameter of the query, both undecoded.
template <class F>
void eachQueryParam(std::string_view target, F fn) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty parts, as in "a=1&&b=2" or a trailing "&", are skipped.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // A part without "=" gives an empty value; fn returning true ends the scan.
    if (fn(part.substr(0, eq),
           eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1)))
      return;
  }
}
}  // namespace

std::string urlDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view HttpRequest::path() const {
  std::string_view t = target();
  return t.substr(0, t.find('?'));
}

std::string HttpRequest::query(std::string_view key) const {
  std::string found;
  eachQueryParam(target(), [&](std::string_view k, std::string_view v) {
    if (urlDecode(k) != key) return false;
    found = urlDecode(v);
    return true;
  });
  return found;
}

bool HttpRequest::hasQuery(std::string_view key) const {
  bool found = false;
  eachQueryParam(target(),
                 [&](std::string_view k, std::string_view) { return found = urlDecode(k) == key; });
  return found;
}

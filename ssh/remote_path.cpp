/*
 * Lexical path arithmetic on slash-separated strings. cleanPath splits on '/', drops empty and '.'
 * elements, and cancels each '..' against the last kept element. joinPath and parentPath build on
 * cleanPath by concatenation.
 */
#include "ssh/remote_path.h"

#include <vector>

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path that stay
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view el = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A '..' cancels only a real element; the first dotdots entries are themselves '..' and must
      // stay. So 'a/../../b' gives '../b', while on a rooted path a '..' at the top is dropped, so
      // '/../a' gives '/a'.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string parentPath(std::string_view p) {
  return joinPath(p, "..");
}

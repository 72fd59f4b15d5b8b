/*
 * Looks built-in web files up by exact relative path in kWebFiles, a table that ends at the first
 * entry with an empty name. It returns views of the stored bytes together with a Content-Type
 * chosen from the file name's extension.
 */
#include "app/web_files.h"

#include <utility>

extern const std::pair<std::string_view, std::string_view> kWebFiles[];

namespace {
std::string_view contentTypeOf(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Uses the first matching suffix in table order; names with no listed extension get
  // "application/octet-stream".
  for (const auto& [ext, type] : types)
    if (name.ends_with(ext)) return type;
  return "application/octet-stream";
}
}  // namespace

std::optional<WebFile> webFile(std::string_view path) {
  // A linear scan; the returned bytes view points into the table itself.
  for (const auto* f = kWebFiles; !f->first.empty(); ++f)
    if (f->first == path) return WebFile{f->second, contentTypeOf(path)};
  return std::nullopt;
}

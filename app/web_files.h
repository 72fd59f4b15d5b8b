#pragma once
#include <optional>
#include <string_view>

struct WebFile {
  std::string_view bytes;
  std::string_view contentType;
};
// The built-in file at this path of the web folder ("index.html", "vendor/xterm.js").
std::optional<WebFile> webFile(std::string_view path);

/*
 * Handles the small texts of the terminal WebSocket: the starting size from the query, JSON resize
 * requests, the red error line and the startup command as typed. Numbers go through decimal, which
 * turns anything malformed into 0, so callers test the value rather than an error.
 */
#include "ssh/term_messages.h"

#include <charconv>

#include "platform/text.h"
#include "store/json_codec.h"

namespace {

// Decoded by the shared record codec, so keys match without regard to case and a missing cols or
// rows stays 0.
struct Resize {
  std::string Type;
  int64_t Cols = 0, Rows = 0;
  static constexpr auto fields() {
    return std::tuple{field("type", &Resize::Type), field("cols", &Resize::Cols),
                      field("rows", &Resize::Rows)};
  }
};

// Example: " +42 " is trimmed, loses its plus and gives 42, while "12px", "", "+" or a value
// beyond int64 give 0, because from_chars must succeed and consume every character.
int64_t decimal(std::string_view s) {
  s = trimChars(s, " \t\r\n\v\f");
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace

TermSize initialSize(std::string_view cols, std::string_view rows) {
  int64_t c = decimal(cols);
  if (c <= 0) return {120, 32};
  // Only the width is checked; a height that does not parse comes through as 0.
  return {int(c), int(decimal(rows))};
}

std::optional<TermSize> resizeRequest(std::string_view text) {
  // The first-byte test keeps ordinary keystrokes away from the JSON parser.
  if (text.empty() || text[0] != '{') return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  Resize r;
  if (!codec::fromJSON(v, r) || r.Type != "resize") return std::nullopt;
  return TermSize{int(r.Cols), int(r.Rows)};
}

std::string errorLine(std::string_view text) {
  return "\r\n\x1b[31m" + std::string(text) + "\x1b[0m\r\n";
}

std::string typedCommand(std::string_view command) {
  while (!command.empty() && (command.back() == '\r' || command.back() == '\n'))
    command.remove_suffix(1);
  // Example: "ls\n\r" becomes "ls\r".
  return std::string(command) + "\r";
}

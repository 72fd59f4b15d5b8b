#pragma once
// The small texts of the terminal WebSocket.
#include <optional>
#include <string>
#include <string_view>

struct TermSize {
  int cols = 0, rows = 0;
};

// "cols"/"rows" of the query: blanks around a signed decimal integer are
// ignored; anything else counts as 0. A width of 0 or less gives 120 by 32.
TermSize initialSize(std::string_view cols, std::string_view rows);
// A text message that is a resize request: starts with "{", decodes as an
// object with text "type" and integer "cols"/"rows", and "type" is "resize".
std::optional<TermSize> resizeRequest(std::string_view text);
// The red line shown when no session can be opened.
std::string errorLine(std::string_view text);
// The startup command as typed: trailing CR/LF removed, one CR appended.
std::string typedCommand(std::string_view command);

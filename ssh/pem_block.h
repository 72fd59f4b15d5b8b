#pragma once
// The first PEM block of a text (RFC 7468, with the older RFC 1421 headers that
// legacy encrypted keys carry).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct PemBlock {
  std::string type;  // the text between "-----BEGIN " and "-----"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;  // the decoded body

  // The value of the first header with this name, empty when absent.
  std::string header(std::string_view name) const;
};

// The first well-formed block: a BEGIN line, optional headers, base64 and the
// matching END line. Text around it and any later block are ignored; a broken
// block is skipped in favour of the next one.
std::optional<PemBlock> firstPemBlock(std::string_view text);

// A block written back as PEM with 64 base64 characters a line.
std::string armour(std::string_view type, std::string_view bytes);

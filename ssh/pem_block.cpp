/*
 * Finds the first well-formed PEM block in a text and writes blocks back out. firstPemBlock looks
 * for BEGIN markers at line starts and hands each candidate to blockAt. blockAt reads the type,
 * the optional RFC 1421 headers and the base64 body up to the matching END line. A candidate that
 * fails is passed over for the next marker.
 */
#include "ssh/pem_block.h"

#include "ssh/key_wire.h"

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// One line without its line feed and without trailing spaces, tabs and CR.
std::string_view takeLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  // A last line without a line feed consumes the rest of the text.
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<PemBlock> blockAt(std::string_view rest) {
  std::string_view typeLine = takeLine(rest);
  if (!typeLine.ends_with(kDashes)) return std::nullopt;
  PemBlock b;
  b.type = typeLine.substr(kBegin.size(), typeLine.size() - kBegin.size() - kDashes.size());
  // Headers run up to a blank line or the first line without a colon.
  for (std::string_view probe = rest;;) {
    std::string_view line = takeLine(probe);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) {
      // A blank line after headers is consumed as their end; with no headers it is left in place,
      // and a line without a colon is also left, as the first body line.
      if (line.empty() && !b.headers.empty()) rest = probe;
      break;
    }
    b.headers.emplace_back(trimBlanks(line.substr(0, colon)), trimBlanks(line.substr(colon + 1)));
    rest = probe;
  }
  std::string endLine = std::string(kEnd) + b.type + std::string(kDashes);
  // An END line right at the start of the body gives an empty body; otherwise the END line must
  // begin a line of its own. The body handed to base64Decode still holds its line feeds.
  size_t end = rest.starts_with(endLine) ? 0 : rest.find("\n" + endLine);
  if (end == std::string_view::npos) return std::nullopt;
  auto body = base64Decode(rest.substr(0, end));
  if (!body) return std::nullopt;
  b.bytes = std::move(*body);
  return b;
}

}  // namespace

std::string PemBlock::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

std::optional<PemBlock> firstPemBlock(std::string_view text) {
  for (size_t from = 0;;) {
    size_t at = text.find(kBegin, from);
    // A block starts at the beginning of a line.
    while (at != std::string_view::npos && at > 0 && text[at - 1] != '\n')
      at = text.find(kBegin, at + 1);
    if (at == std::string_view::npos) return std::nullopt;
    if (auto b = blockAt(text.substr(at))) return b;
    // The search resumes just past the failed marker, so each BEGIN is tried at most once.
    from = at + kBegin.size();
  }
}

std::string armour(std::string_view type, std::string_view bytes) {
  std::string b64 = base64Encode(bytes);
  std::string out = std::string(kBegin) + std::string(type) + std::string(kDashes) + "\n";
  // Lines are cut at 64 characters: 100 bytes give 136 base64 characters, written as lines of 64,
  // 64 and 8.
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64.substr(i, 64)).push_back('\n');
  out.append(kEnd).append(type).append(kDashes).push_back('\n');
  return out;
}

/*
 * Converts bytes to and from standard base64 text using one alphabet string and a 256-entry
 * reverse table built from it at compile time. Encoding works in 24-bit groups of three bytes.
 * Decoding checks length and padding first, then turns each four-character group back into up to
 * three bytes.
 */
#include "sync/base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the 64 alphabet characters, "=" included, maps to -1, which the decoder
// treats as invalid.
constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
  return t;
}
constexpr auto kDecode = decodeTable();

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return uint32_t(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Worked example: "Ma" leaves rest 2 and n 0x4D6100, which gives "TWE" and one "="; a single
    // byte gives two characters and "==".
    uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // The pad count only marks positions to skip; a "=" anywhere else looks up -1 and fails the
  // whole decode.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      int8_t d = 0;
      if (!(last && k >= 4 - pad)) {
        d = kDecode[static_cast<unsigned char>(text[i + k])];
        if (d < 0) return std::nullopt;
      }
      n = n << 6 | uint32_t(d);
    }
    out += char(n >> 16);
    if (!(last && pad == 2)) out += char((n >> 8) & 0xff);
    if (!(last && pad >= 1)) out += char(n & 0xff);
  }
  return out;
}

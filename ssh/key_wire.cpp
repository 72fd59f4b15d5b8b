/*
 * Encodes and decodes the SSH wire format's big-endian uint32 values and length-prefixed strings,
 * plus standard padded base64. WireWriter appends to one string, and WireReader consumes a view
 * from its front. The base64 decoder uses a table built at compile time.
 */
#include "ssh/key_wire.h"

#include <array>

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, including '=', which the decoder handles before
// looking in the table.
constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = int8_t(i);
  return t;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

void WireWriter::u32(uint32_t v) {
  // Writes the most significant byte first: 7 becomes 00 00 00 07.
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(char((v >> shift) & 0xff));
}

void WireWriter::str(std::string_view s) {
  u32(uint32_t(s.size()));
  out_.append(s);
}

std::string_view WireReader::take(size_t n) {
  if (!ok_ || in_.size() < n) {
    ok_ = false;
    return {};
  }
  std::string_view s = in_.substr(0, n);
  in_.remove_prefix(n);
  return s;
}

uint32_t WireReader::u32() {
  std::string_view b = take(4);
  uint32_t v = 0;
  for (char c : b) v = (v << 8) | uint8_t(c);
  return v;
}

std::string_view WireReader::str() {
  // The length prefix is read first. If it exceeds the bytes that remain, or the prefix itself was
  // short, take fails and returns empty.
  return take(u32());
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  size_t left = bytes.size() - i;
  if (left > 0) {
    // One leftover byte 'M' (0x4D) gives the sextets 19 and 16, so the output is "TQ==".
    uint32_t v = uint8_t(bytes[i]) << 16 | (left == 2 ? uint8_t(bytes[i + 1]) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  static constexpr auto table = decodeTable();
  std::string out;
  uint32_t acc = 0;
  int bits = 0, pads = 0;
  size_t symbols = 0;
  for (char c : text) {
    if (isSpace(c)) continue;
    ++symbols;
    if (c == '=') {
      ++pads;
      continue;
    }
    int8_t v = table[uint8_t(c)];
    // Any symbol after a pad is rejected, so padding can only end the text.
    if (v < 0 || pads > 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  // Whole quartets only, at most two pad symbols, and no stray bits left over.
  if (symbols % 4 != 0 || pads > 2 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  // A final quartet holding one byte leaves 4 stray bits and needs two pads; two bytes leave 2
  // bits and need one. bits/2 gives 2 and 1 respectively.
  if (pads > 0 && (bits / 2) != pads) return std::nullopt;
  return out;
}

#include "ssh/key_wire.h"

#include <array>

void WireWriter::u32(uint32_t v) {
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
  return take(u32());
}

/*
 * Gives records their identifiers and clock readings.
 */
#include <chrono>

#include "platform/random.h"
#include "store/records.h"

std::string newID() {
  unsigned char b[16];
  randomBytes(b, sizeof b);
  // Forces the version nibble to 4 and the variant bits to binary 10.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

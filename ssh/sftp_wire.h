/*
 * Encodes SFTP integers and strings by appending big-endian bytes, and decodes replies with
 * Parser. Parser's reads consume the input front to back and turn to zero values once anything
 * runs short.
 */
#pragma once
// Big-endian integers and length-prefixed strings of the SFTP wire format.
#include <cstdint>
#include <string>
#include <string_view>

#include "ssh/sftp_client.h"

namespace sftpwire {

inline void putU32(std::string& out, uint32_t v) {
  // 0x01020304 is appended as the bytes 01 02 03 04.
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}
inline void putU64(std::string& out, uint64_t v) {
  putU32(out, uint32_t(v >> 32));
  putU32(out, uint32_t(v));
}
inline void putString(std::string& out, std::string_view s) {
  putU32(out, uint32_t(s.size()));
  out.append(s);
}

// Reads fields in order; any read past the end marks the whole parse bad.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }

  uint32_t u32() {
    // need() makes failure sticky: once a read runs short, every later read also fails and returns
    // 0 or an empty view.
    if (!need(4)) return 0;
    auto b = reinterpret_cast<const unsigned char*>(in_.data());
    uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    in_.remove_prefix(4);
    return v;
  }
  uint64_t u64() {
    // The high word is read in its own statement so it is surely taken before the low word.
    uint64_t hi = u32();
    return hi << 32 | u32();
  }
  std::string_view string() {
    uint32_t n = u32();
    if (!need(n)) return {};
    // The view points into the parsed input, which must outlive it.
    std::string_view s = in_.substr(0, n);
    in_.remove_prefix(n);
    return s;
  }
  SftpAttrs attrs() {
    SftpAttrs a;
    uint32_t flags = u32();
    if (flags & 0x1) a.size = u64();
    if (flags & 0x2) {
      a.uid = u32();
      a.gid = u32();
    }
    if (flags & 0x4) a.permissions = u32();
    if (flags & 0x8) {
      a.atime = u32();
      a.mtime = u32();
    }
    if (flags & 0x80000000u) {
      // Extended pairs are read and dropped. Checking ok_ ends the loop at once on short input,
      // even when the count is huge.
      for (uint32_t n = u32(); n > 0 && ok_; --n) {
        string();
        string();
      }
    }
    return a;
  }

 private:
  bool need(size_t n) {
    if (ok_ && in_.size() >= n) return true;
    ok_ = false;
    return false;
  }
  std::string_view in_;
  bool ok_ = true;
};

}  // namespace sftpwire

#pragma once
// The SSH wire encoding used inside key files and public key blobs (RFC 4251
// section 5), and the standard base64 that armours them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class WireWriter {
 public:
  void u32(uint32_t v);
  void str(std::string_view s);
  void raw(std::string_view s) { out_.append(s); }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Reads fields in order; a read past the end marks the reader failed and gives
// empty values, so callers check ok() once after a group of reads.
class WireReader {
 public:
  explicit WireReader(std::string_view in) : in_(in) {}
  uint32_t u32();
  std::string_view str();
  std::string_view rest() const { return in_; }
  bool ok() const { return ok_; }
  bool empty() const { return in_.empty(); }

 private:
  std::string_view take(size_t n);
  std::string_view in_;
  bool ok_ = true;
};

// Standard alphabet with padding.
std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding; white space anywhere is skipped.
std::optional<std::string> base64Decode(std::string_view text);

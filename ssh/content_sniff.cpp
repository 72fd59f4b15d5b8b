#include "ssh/content_sniff.h"

namespace {
// Bytes that no text holds: C0 controls except TAB, LF, FF, CR and ESC.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}
}  // namespace

std::string sniffContentType(std::string_view head) {
  head = head.substr(0, 512);
  if (head.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (head.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
  for (char c : head)
    if (binaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

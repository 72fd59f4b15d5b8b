#pragma once
// The content type of a file's first bytes by the WHATWG sniffing rules for
// text and binary: a UTF-16 byte-order mark names UTF-16 text, a byte that
// never occurs in text (NUL and most other controls) in the first 512 bytes
// makes it "application/octet-stream", anything else is UTF-8 text. Markup and
// images are deliberately not recognised: remote files are never served as
// something the browser would render or run.
#include <string>
#include <string_view>

std::string sniffContentType(std::string_view head);

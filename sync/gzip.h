#pragma once
// gzip streams (RFC 1952) through zlib.
#include <string>
#include <string_view>

#include "platform/error.h"

// One gzip member at the default compression level, trailer included.
Result<std::string> gzipCompress(std::string_view data);
// The whole stream; several members one after another read as one. Errors carry
// the decompressor's own text.
Result<std::string> gzipDecompress(std::string_view stream);

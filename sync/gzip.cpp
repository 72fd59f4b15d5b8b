/*
 * Compresses and decompresses gzip streams with zlib; both directions share one window setting and
 * one error-text helper. Compression runs in a single deflate call into a buffer sized by zlib's
 * bound. Decompression loops through a 64 KiB buffer and reads several members in a row.
 */
#include "sync/gzip.h"

#include <zlib.h>

namespace {

// gzip framing instead of zlib's own: window bits 15 plus 16.
constexpr int kGzipWindow = 15 + 16;

// Prefers zlib's own message; otherwise the caller's text is followed by the numeric return code.
Error zlibError(const z_stream& z, int code, std::string_view what) {
  if (z.msg) return Error(std::string("gzip: ") + z.msg);
  return Error("gzip: " + std::string(what) + " (zlib " + std::to_string(code) + ")");
}

}  // namespace

Result<std::string> gzipCompress(std::string_view data) {
  z_stream z{};
  if (int rc =
          deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK)
    return std::unexpected(zlibError(z, rc, "cannot start compressing"));
  // deflateBound leaves room for the whole output, so Z_FINISH must reach Z_STREAM_END in this one
  // call; any other result is treated as failure.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t written = z.total_out;
  // Built before deflateEnd releases the stream's state.
  Error err = zlibError(z, rc, "compression did not finish");
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected(err);
  out.resize(written);
  return out;
}

Result<std::string> gzipDecompress(std::string_view stream) {
  z_stream z{};
  if (int rc = inflateInit2(&z, kGzipWindow); rc != Z_OK)
    return std::unexpected(zlibError(z, rc, "cannot start decompressing"));
  std::string out;
  char buf[64 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = uInt(stream.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) {
      // Another member may follow; anything else after a member is an error.
      if (z.avail_in == 0) break;
      inflateReset(&z);
      continue;
    }
    if (rc == Z_OK) continue;
    // No input left and no progress possible means the stream stopped before its end, for example
    // a member cut short.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      Error err("gzip: unexpected end of stream");
      inflateEnd(&z);
      return std::unexpected(err);
    }
    Error err = zlibError(z, rc, "damaged stream");
    inflateEnd(&z);
    return std::unexpected(err);
  }
  inflateEnd(&z);
  return out;
}

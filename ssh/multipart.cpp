/*
 * Streams a multipart/form-data body part by part from a pull source, without holding whole parts
 * in memory. next drives the reader's states: it drains unread content, skips the preamble to the
 * first delimiter, consumes padding and the line end, and parses the part headers. read then
 * returns content bytes up to the next delimiter. A sliding buffer holds the bytes between pos_
 * and end_, and fill refills it. scan finds delimiters and holds back any tail that could begin
 * one.
 */
#include "ssh/multipart.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"
#include "ssh/header_params.h"

namespace {
constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kMaxHeaderBlock = 64 * 1024;
}  // namespace

Result<std::string> multipartBoundary(std::string_view contentType) {
  HeaderValue ct = parseHeaderValue(contentType);
  if (ct.value != "multipart/form-data")
    return failure("request Content-Type isn't multipart/form-data");
  auto it = ct.params.find("boundary");
  if (it == ct.params.end() || it->second.empty())
    return failure("no multipart boundary param in Content-Type");
  return it->second;
}

// The body's first delimiter may come without the line break before it, so the
// buffer starts with one.
MultipartReader::MultipartReader(std::string_view boundary, Source source)
    : delimiter_("\r\n--" + std::string(boundary)),
      source_(std::move(source)),
      buf_("\r\n"),
      end_(buf_.size()) {}

Status MultipartReader::fill() {
  // Unread bytes move to the front only once at least half of the valid region has been consumed,
  // which bounds the copying; for example, pos_ 40 of end_ 64 moves 24 bytes.
  if (pos_ > 0 && pos_ >= end_ / 2) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // The storage only grows (zero-filled once); reads land past the valid end.
  if (buf_.size() < end_ + kReadSize) buf_.resize(end_ + kReadSize);
  auto got = source_(buf_.data() + end_, kReadSize);
  if (!got) return std::unexpected(got.error());
  end_ += *got;
  // A zero-length read marks the source as ended, and the waiting loops below check this flag so
  // they stop.
  if (*got == 0) sourceEnded_ = true;
  return {};
}

Status MultipartReader::ensure(size_t n) {
  while (avail().size() < n && !sourceEnded_)
    if (auto st = fill(); !st) return st;
  return {};
}

// +1: the delimiter ends here (a line end, white space or "--" follows);
// -1: the bytes only look like one; 0: more bytes are needed to tell.
int MultipartReader::matchAfter(std::string_view rest) const {
  // At the very end of the body, a delimiter with nothing after it still counts.
  if (rest.empty()) return sourceEnded_ ? 1 : 0;
  char c = rest[0];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  if (c != '-') return -1;
  if (rest.size() == 1) return sourceEnded_ ? -1 : 0;
  // "--" marks the closing delimiter; any other character after the '-' means the match was
  // ordinary content.
  return rest[1] == '-' ? 1 : -1;
}

MultipartReader::Scan MultipartReader::scan() const {
  std::string_view v = avail();
  for (size_t from = 0;;) {
    size_t p = v.find(delimiter_, from);
    if (p == std::string_view::npos) {
      // A tail that could begin a delimiter waits for more bytes.
      size_t keep = sourceEnded_ ? 0 : std::min(v.size(), delimiter_.size() - 1);
      while (keep > 0 && !delimiter_.starts_with(v.substr(v.size() - keep))) --keep;
      return {false, v.size() - keep};
    }
    int m = matchAfter(v.substr(p + delimiter_.size()));
    if (m > 0) return {true, p};
    // Content before p can still be returned; only the bytes from p onward wait for more input.
    if (m == 0) return {false, p};
    // Searching again from p + 1 means a real delimiter that overlaps this false one is still
    // found.
    from = p + 1;
  }
}

Result<size_t> MultipartReader::read(char* buf, size_t n) {
  // Outside a part's content there is nothing to read, so 0 is returned.
  if (state_ != State::Content) return 0;
  if (atContentStart_) {
    // At content start the buffer sits on the CRLF left after the headers. If the part is empty,
    // that CRLF is also the start of the next delimiter.
    if (auto st = ensure(delimiter_.size() + 2); !st) return std::unexpected(st.error());
    Scan s = scan();
    // Those two bytes are skipped unless a delimiter starts right there, in which case they belong
    // to the delimiter and the part is empty.
    if (!s.found || s.at != 0) pos_ += 2;
    atContentStart_ = false;
  }
  for (;;) {
    Scan s = scan();
    if (s.at > 0) {
      // Content stops short of the delimiter; a caller buffer smaller than that gets the rest over
      // several reads.
      size_t k = std::min(s.at, n);
      std::memcpy(buf, buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (s.found) {
      pos_ += delimiter_.size();
      state_ = State::AfterDelimiter;
      // 0 signals the end of the part, and later calls keep returning 0 until next is called.
      return 0;
    }
    if (sourceEnded_) return failure("multipart: unexpected end of body");
    if (auto st = fill(); !st) return std::unexpected(st.error());
  }
}

Result<std::optional<MultipartPart>> MultipartReader::next() {
  char sink[16 * 1024];
  // Unread content of the current part is drained into a scratch buffer, so callers may skip parts
  // they do not want.
  while (state_ == State::Content) {
    auto got = read(sink, sizeof sink);
    if (!got) return std::unexpected(got.error());
  }
  while (state_ == State::Preamble) {
    Scan s = scan();
    // Preamble bytes before the delimiter are discarded.
    pos_ += s.at;
    if (s.found) {
      pos_ += delimiter_.size();
      state_ = State::AfterDelimiter;
    } else if (sourceEnded_) {
      return failure("multipart: no boundary in body");
    } else if (auto st = fill(); !st) {
      return std::unexpected(st.error());
    }
  }
  if (state_ == State::Done) return std::nullopt;

  if (auto st = ensure(2); !st) return std::unexpected(st.error());
  // "--" right after a delimiter marks the closing one; the epilogue after it is never read.
  if (avail().starts_with("--")) {
    state_ = State::Done;
    return std::nullopt;
  }
  // Transport padding, then the end of the delimiter line.
  for (;;) {
    if (auto st = ensure(2); !st) return std::unexpected(st.error());
    std::string_view v = avail();
    if (v.starts_with(" ") || v.starts_with("\t")) {
      ++pos_;
    } else if (v.starts_with("\r\n")) {
      pos_ += 2;
      break;
    } else if (v.starts_with("\n")) {
      ++pos_;
      break;
    } else {
      return failure("multipart: malformed boundary line");
    }
  }
  auto part = readHeaders();
  if (!part) return std::unexpected(part.error());
  state_ = State::Content;
  atContentStart_ = true;
  return std::optional<MultipartPart>(std::move(*part));
}

Result<MultipartPart> MultipartReader::readHeaders() {
  size_t end;
  for (;;) {
    std::string_view v = avail();
    // A CRLF at once means the part has no headers; otherwise the block ends at the first blank
    // line.
    end = v.starts_with("\r\n") ? 0 : v.find("\r\n\r\n");
    if (end != std::string_view::npos) break;
    // When no blank line appears within 64 KiB of unread bytes the part is refused, which bounds
    // how far the buffer grows.
    if (v.size() > kMaxHeaderBlock) return failure("multipart: part headers too large");
    if (sourceEnded_) return failure("multipart: unexpected end of body");
    if (auto st = fill(); !st) return std::unexpected(st.error());
  }
  std::string_view block = avail().substr(0, end);
  // Stop at the empty line's break: with no content it is the one that begins
  // the next delimiter.
  pos_ += end == 0 ? 0 : end + 2;

  MultipartPart part;
  std::string* last = nullptr;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    // A folded line joins the previous header with one space. emplace keeps the first of duplicate
    // headers, and last is then null, so lines folded under a duplicate are not added to the kept
    // value.
    if ((line.starts_with(" ") || line.starts_with("\t")) && last) {
      *last += " " + std::string(trimChars(line, " \t"));  // a folded continuation
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return failure("multipart: malformed part header");
    std::string name(trimChars(line.substr(0, colon), " \t"));
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto [it, added] =
        part.headers.emplace(name, std::string(trimChars(line.substr(colon + 1), " \t")));
    last = added ? &it->second : nullptr;
  }
  if (auto it = part.headers.find("content-disposition"); it != part.headers.end()) {
    HeaderValue cd = parseHeaderValue(it->second);
    // Only the decoded filename parameter is kept from Content-Disposition, whether it came plain
    // or as filename*.
    if (auto f = cd.params.find("filename"); f != cd.params.end()) part.fileName = f->second;
  }
  return part;
}

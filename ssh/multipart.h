#pragma once
// A streaming reader of multipart bodies (RFC 7578 / RFC 2046): parts come one
// after another and their content is read in pieces, so a body of any size
// passes through in constant memory.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

struct MultipartPart {
  std::map<std::string, std::string> headers;  // names lower case
  // The "filename" parameter of the part's Content-Disposition, decoded;
  // absent when the part is no file.
  std::optional<std::string> fileName;
};

// The boundary of a "multipart/form-data" content type, or why there is none.
Result<std::string> multipartBoundary(std::string_view contentType);

class MultipartReader {
 public:
  // Reads up to n bytes of the body; 0 at its end.
  using Source = std::function<Result<size_t>(char* buf, size_t n)>;
  MultipartReader(std::string_view boundary, Source source);

  // Skips what is left of the current part and reads the next part's headers;
  // empty after the closing delimiter.
  Result<std::optional<MultipartPart>> next();
  // Up to n bytes of the current part's content; 0 at the part's end.
  Result<size_t> read(char* buf, size_t n);

 private:
  enum class State { Preamble, Content, AfterDelimiter, Done };
  struct Scan {
    bool found;  // a delimiter starts at `at`
    size_t at;   // bytes before it (or before an undecided tail) that are content
  };
  Scan scan() const;
  int matchAfter(std::string_view rest) const;
  Status fill();
  Status ensure(size_t n);
  std::string_view avail() const { return std::string_view(buf_).substr(pos_, end_ - pos_); }
  Result<MultipartPart> readHeaders();

  std::string delimiter_;  // CRLF "--" boundary
  Source source_;
  std::string buf_;
  size_t end_ = 0;  // bytes of buf_ that hold data
  size_t pos_ = 0;  // first unconsumed byte
  bool sourceEnded_ = false;
  bool atContentStart_ = false;  // the empty line ending the headers is not yet consumed
  State state_ = State::Preamble;
};

// The streaming multipart reader: parts and their content must come out the
// same however the body is cut into reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ssh/header_params.h"
#include "ssh/multipart.h"

namespace {
// One part as the tests compare it: no fileName when the part has no filename parameter.
struct Got {
  std::optional<std::string> fileName;
  std::string content;
  bool operator==(const Got&) const = default;
};

// Feeds `body` in pieces: the first read ends at `cut`, later reads give `step` bytes.
MultipartReader::Source pieces(const std::string& body, size_t cut, size_t step) {
  // The position is held through a shared pointer. The lambda isn't mutable and captures by copy,
  // so this is how it keeps a position it can advance, and any copies of the Source share it.
  auto pos = std::make_shared<size_t>(0);
  return [=, &body](char* buf, size_t n) -> Result<size_t> {
    // With cut 5 and step 2, the first read gets at most 5 bytes and later reads get 2 each. With
    // cut 0, the first read already uses step.
    size_t limit = *pos < cut ? cut - *pos : step;
    // At the end of the body this is 0, which the reader sees as end of input.
    size_t k = std::min({n, limit, body.size() - *pos});
    std::memcpy(buf, body.data() + *pos, k);
    *pos += k;
    return k;
  };
}

// next() gives an error, an empty value at the end, or a part. Each part's content is drained
// through read() until it returns 0.
Result<std::vector<Got>> readAll(MultipartReader& r) {
  std::vector<Got> out;
  for (;;) {
    auto part = r.next();
    if (!part) return std::unexpected(part.error());
    if (!*part) return out;
    Got g{(*part)->fileName, ""};
    char buf[7];  // small on purpose: content crosses many reads
    for (;;) {
      auto n = r.read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      g.content.append(buf, *n);
    }
    out.push_back(std::move(g));
  }
}

// Covers a preamble, whitespace after a delimiter and lookalikes inside content. "--XyZnot a
// boundary" follows a line break but goes on with other text, and "--Xy" is too short. It also has
// an empty file, a part with no headers, and an epilogue after the close delimiter.
const std::string kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "not a file\r\n"
    "--XyZ \t\r\n"
    "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line one\r\n--XyZnot a boundary\r\n--Xy\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"f\"; filename=\"empty.bin\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ\r\n"
    "\r\n"
    "no headers at all\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ\r\n";

// The line break before each delimiter belongs to the delimiter, so no content ends with it.
const std::vector<Got> kParts = {
    {std::nullopt, "not a file"},
    {"a.txt", "line one\r\n--XyZnot a boundary\r\n--Xy"},
    {"empty.bin", ""},
    {std::nullopt, "no headers at all"},
};
}  // namespace

TEST(Multipart, SameResultWhereverTheReadsSplit) {
  // Steps of 1 and 3 split every token. 64 KiB hands over the rest of the body at once. cut runs
  // over every position, including 0 and the full size.
  for (size_t step : {size_t(1), size_t(3), size_t(64 * 1024)}) {
    for (size_t cut = 0; cut <= kBody.size(); ++cut) {
      MultipartReader r("XyZ", pieces(kBody, cut, step));
      auto parts = readAll(r);
      ASSERT_TRUE(parts) << parts.error().message() << " cut " << cut << " step " << step;
      ASSERT_EQ(*parts, kParts) << "cut " << cut << " step " << step;
    }
  }
}

// Calling next() without reading a part's content must skip the rest of it and still find all four
// parts.
TEST(Multipart, SkippingUnreadContent) {
  MultipartReader r("XyZ", pieces(kBody, 5, 2));
  int n = 0;
  for (;;) {
    auto p = r.next();
    ASSERT_TRUE(p) << p.error().message();
    if (!*p) break;
    ++n;
  }
  EXPECT_EQ(n, int(kParts.size()));
}

TEST(Multipart, BrokenBodiesAreErrors) {
  struct Case {
    std::string body;
  } cases[] = {
      {"no delimiter anywhere"},
      {"--B\r\nContent-Disposition: form-data; filename=\"x\"\r\n\r\ncut short"},
      {"--B\r\nContent-Disposition: form-data\r\n"},  // headers never end
      {"--B x\r\n\r\nc\r\n--B--"},                    // junk after the delimiter
  };
  // Each case must fail somewhere in next() or read(). The cases are: no delimiter at all, content
  // with no closing delimiter, headers that never end, and text other than whitespace after a
  // delimiter.
  for (const auto& c : cases) {
    MultipartReader r("B", pieces(c.body, 0, 4));
    EXPECT_FALSE(readAll(r)) << c.body;
  }
}

// The media type matches case-insensitively, the boundary may come after other parameters, and a
// quoted boundary keeps its space and colon.
TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=----WebKitX1").value(),
            "----WebKitX1");
  EXPECT_EQ(multipartBoundary("Multipart/Form-Data; charset=x; boundary=\"a b:c\"").value(),
            "a b:c");
  EXPECT_EQ(multipartBoundary("application/json").error().message(),
            "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(multipartBoundary("").error().message(),
            "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(multipartBoundary("multipart/form-data").error().message(),
            "no multipart boundary param in Content-Type");
}

// filename* takes its character set into account, decodes percent escapes and wins over filename.
// Continuations *0, *1 are joined in order. A backslash is dropped only before a quote, and
// parameter names match in any case.
TEST(HeaderParams, FileNameForms) {
  struct Case {
    std::string header;
    std::optional<std::string> fileName;
  } cases[] = {
      {"form-data; name=\"f\"; filename=\"plain.txt\"", "plain.txt"},
      {"form-data; filename=bare.txt", "bare.txt"},
      {"form-data; filename=\"C:\\Users\\me\\r\\x.txt\"", "C:\\Users\\me\\r\\x.txt"},
      {"form-data; filename=\"say \\\"hi\\\".txt\"", "say \"hi\".txt"},
      {"form-data; filename=\"a;b=c.txt\"; name=x", "a;b=c.txt"},
      {"form-data; filename*=UTF-8''%E2%82%AC%20rates.txt", "€ rates.txt"},
      {"form-data; filename=\"fallback.txt\"; filename*=utf-8'en'%C3%A9t%C3%A9.txt", "été.txt"},
      {"form-data; filename*0=\"long\"; filename*1=\"-name.txt\"", "long-name.txt"},
      {"form-data; filename*0*=UTF-8''%C3%A9; filename*1=\".txt\"", "é.txt"},
      // An unknown character set or a broken escape leaves the plain name.
      {"form-data; filename=\"keep.txt\"; filename*=koi8-r''%F0", "keep.txt"},
      {"form-data; filename=\"keep2.txt\"; filename*=UTF-8''%G1", "keep2.txt"},
      {"form-data; name=\"f\"", std::nullopt},
      {"form-data; filename=\"unterminated", std::nullopt},
      {"FORM-DATA; FileName=\"Upper.TXT\"", "Upper.TXT"},
  };
  for (const auto& c : cases) {
    // v.value is "form-data" for every case, including the upper-case one.
    HeaderValue v = parseHeaderValue(c.header);
    EXPECT_EQ(v.value, "form-data") << c.header;
    auto it = v.params.find("filename");
    std::optional<std::string> got;
    if (it != v.params.end()) got = it->second;
    EXPECT_EQ(got, c.fileName) << c.header;
  }
}

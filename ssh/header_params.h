#pragma once
// The value and parameters of a header such as Content-Type or
// Content-Disposition: `form-data; name="f"; filename*=UTF-8''%E2%82%AC.txt`.
#include <map>
#include <string>
#include <string_view>

struct HeaderValue {
  std::string value;                          // lower case, e.g. "form-data"
  std::map<std::string, std::string> params;  // names lower case, values decoded
};

// Quoted strings are unescaped (a backslash escapes only the characters that
// need it, so a Windows path keeps its backslashes); RFC 2231 extended values
// (`name*=charset'lang'%XX`, in UTF-8 or US-ASCII) and continuations
// (`name*0`, `name*1*` …) are decoded and win over a plain value of the same
// name. Parsing stops at the first malformed parameter, keeping those before it.
HeaderValue parseHeaderValue(std::string_view header);

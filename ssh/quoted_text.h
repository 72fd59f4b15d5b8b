#pragma once
// A double-quoted literal in the style of Go's %q: printable characters
// (non-ASCII ones included) as they are, \" and \\, the usual control escapes
// (\a \b \f \n \r \t \v), other control bytes and invalid UTF-8 as \xNN, other
// non-printable characters as \uXXXX or \UXXXXXXXX. The result never holds a
// control byte, so it is safe inside a header value.
#include <string>
#include <string_view>

std::string quotedText(std::string_view s);

#pragma once
// Texts taken from a key file, quoted for error messages the way Go's %q does:
// in double quotes, with quotes, backslashes, control characters and bytes
// that are not UTF-8 escaped, so odd names read unambiguously.
#include <string>
#include <string_view>

std::string quoted(std::string_view s);

#pragma once
#include <string_view>

// Which page origins may open a terminal: none given, or the loopback address
// by number with any port. "localhost" is refused, since any site can make a
// name resolve there.
bool originAllowed(std::string_view origin);

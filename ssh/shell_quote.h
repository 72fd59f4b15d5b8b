#pragma once
#include <string>
#include <string_view>

// Quotes text as one word for the POSIX shell: inside single quotes, each single
// quote becomes '"'"'.
std::string shellQuote(std::string_view text);

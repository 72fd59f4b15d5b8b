/*
 * Quotes text for the shell; for example, it's becomes 'it'"'"'s'.
 */
#include "ssh/shell_quote.h"

std::string shellQuote(std::string_view text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'')
      q += "'\"'\"'";
    else
      q += c;
  }
  return q + "'";
}

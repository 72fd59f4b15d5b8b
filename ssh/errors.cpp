/*
 * Builds the errors that carry typed payloads callers recognise, and turns any connection error
 * into a short message for the user.
 */
#include "ssh/errors.h"

Error hostKeyError(HostKeyError record) {
  return Error::with("HOSTKEY", std::move(record));
}

Error passwordRequired() {
  return Error::with("PASSWORD_REQUIRED", PasswordRequired{});
}

std::string friendly(const Error* e) {
  if (!e) return "";
  std::string text = e->message();
  // The first needle found anywhere in the message picks the text. With no match the raw message
  // is shown, and a null error gives an empty string.
  static const std::pair<const char*, const char*> table[] = {
      {"unable to authenticate", "Authentication failed: wrong password or key"},
      {"i/o timeout", "Connection timed out"},
      {"connection refused", "Connection refused (is SSH running on that port?)"},
      {"no such host", "Unknown host name"},
  };
  for (const auto& [needle, shown] : table)
    if (text.find(needle) != std::string::npos) return shown;
  return text;
}

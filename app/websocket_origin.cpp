/*
 * Allows an empty Origin or the loopback prefix with any port.
 */
#include "app/websocket_origin.h"

bool originAllowed(std::string_view origin) {
  return origin.empty() || origin.starts_with("http://127.0.0.1:");
}

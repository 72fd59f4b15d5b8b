/*
 * Turns operation results into HTTP answers: JSON bodies ending in a line feed, the {"error": …}
 * object, and SSH connection errors mapped to 409, 401 or 502. It also reads a request body as one
 * JSON value for the typed readers.
 */
#include "app/api.h"

#include "ssh/errors.h"

void writeJSON(HttpResponse& w, const json::value& v) {
  w.setHeader("Content-Type", "application/json");
  w.send(200, codec::encode(v) + "\n");
}

void fail(HttpResponse& w, int status, std::string_view message) {
  w.setHeader("Content-Type", "application/json");
  json::object o;
  o["error"] = json::string(message);
  w.send(status, codec::encode(o) + "\n");
}

void connErr(HttpResponse& w, const Error& e) {
  if (const HostKeyError* hk = e.find<HostKeyError>()) {
    json::value record = codec::toJSON(*hk);
    // A host-key error with an empty Previous answers without the "previous" key rather than with
    // an empty one.
    if (hk->Previous.empty()) record.as_object().erase("previous");
    json::object o;
    o["error"] = "HOSTKEY";
    o["hostkey"] = std::move(record);
    w.setHeader("Content-Type", "application/json");
    w.send(409, codec::encode(o) + "\n");
    return;
  }
  if (e.is<PasswordRequired>()) return fail(w, 401, "PASSWORD_REQUIRED");
  fail(w, 502, friendly(&e));
}

Status readJSONValue(HttpRequest& r, json::value& out) {
  // A read failure or a body over kMaxJSONBody returns its error before parsing; only the first
  // JSON value is decoded, and out keeps its value on any failure.
  auto body = r.readBody(kMaxJSONBody);
  if (!body) return std::unexpected(body.error());
  auto v = codec::parseFirst(*body);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

json::value okAnswer() {
  return json::object{{"ok", true}};
}

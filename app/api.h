#pragma once
// The shared answer and body helpers of every API operation.
#include "app/http.h"
#include "store/json_codec.h"

constexpr size_t kMaxJSONBody = 8 * 1024 * 1024;

// 200 with the value as compact JSON and one line feed.
void writeJSON(HttpResponse& w, const json::value& v);
// 200 with a record written straight from its field table (large answers).
template <class T>
void writeRecord(HttpResponse& w, const T& record) {
  w.setHeader("Content-Type", "application/json");
  std::string body = codec::encodeRecord(record);
  body += '\n';
  w.send(200, body);
}
// The error object {"error": message} with the status.
void fail(HttpResponse& w, int status, std::string_view message);
// 409 with the host-key conflict, 401 "PASSWORD_REQUIRED", or 502 with the
// friendly text, for an error from making an SSH connection.
void connErr(HttpResponse& w, const Error& e);

// Reads the body (at most 8 MiB) and decodes its first JSON value into target.
Status readJSONValue(HttpRequest& r, json::value& out);
template <class T>
Status readJSON(HttpRequest& r, T& target) {
  json::value v;
  if (auto st = readJSONValue(r, v); !st) return st;
  return codec::fromJSON(v, target);
}

// {"ok":true}
json::value okAnswer();

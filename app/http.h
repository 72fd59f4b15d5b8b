#pragma once
// The request and response that every API operation sees. The HTTP server
// (app/http_server.cpp) implements them over Beast; operations never see Beast,
// which keeps it out of every other translation unit.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

class WebSocket;

class HttpRequest {
 public:
  virtual ~HttpRequest() = default;
  virtual const std::string& method() const = 0;
  // The request target as sent ("/api/sftp/list?id=…").
  virtual const std::string& target() const = 0;
  // The header's value ("" when absent); names compare without regard to case.
  virtual std::string header(std::string_view name) const = 0;
  // Reads the body through a limit: bytes past the limit are never read, and a
  // body longer than the limit is an error.
  virtual Result<std::string> readBody(size_t limit) = 0;
  // Streams the body: up to n bytes into buf, 0 at its end.
  virtual Result<size_t> readSome(char* buf, size_t n) = 0;
  // Takes over the connection as a WebSocket (server role): answers the upgrade
  // handshake; the response object must not be used afterwards.
  virtual Result<std::unique_ptr<WebSocket>> acceptWebSocket() = 0;

  // The path of the target without its query, undecoded.
  std::string_view path() const;
  // The first value of a query parameter, percent-decoded; "" when absent.
  std::string query(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
};

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  // Sets (replaces) a header of the answer.
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  // Answers with a whole body; write errors (a client gone away) are ignored.
  virtual void send(int status, std::string_view body) = 0;
  // Streams an answer: begin() sends the status and headers (chunked unless a
  // Content-Length header was set), write() sends body bytes, finish() ends it.
  virtual Status begin(int status) = 0;
  virtual Status write(std::string_view bytes) = 0;
  virtual Status finish() = 0;
  // True once anything has been sent.
  virtual bool started() const = 0;
};

// A server-side WebSocket taken over from an HTTP connection. Reads happen on
// one thread at a time and writes on one thread at a time; a read and a write
// may run at once on two threads.
class WebSocket {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };
  virtual ~WebSocket() = default;
  // The next whole message; an error once the peer has closed or gone.
  virtual Result<Message> read() = 0;
  virtual Status writeText(std::string_view text) = 0;
  virtual Status writeBinary(std::string_view bytes) = 0;
  // Ends the TCP connection at once, without a closing handshake.
  virtual void drop() = 0;
};

// Percent-decodes a query component ("+" is a space) or, with plusIsSpace
// false, a path.
std::string urlDecode(std::string_view s, bool plusIsSpace = true);

#pragma once
// The application behind a real loopback HTTP server, with small HTTP and
// WebSocket clients to talk to it.
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "tests/support/test_dirs.h"

class LoopbackApp {
 public:
  LoopbackApp();
  App& app() { return *app_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  struct Reply {
    int status = 0;
    std::string body;
  };
  // POST with the token header.
  Reply post(const std::string& path, const std::string& body);

 private:
  TempDir dir_;
  App* app_ = nullptr;  // lives as long as the process: the server never stops
  int port_ = 0;
  std::string token_;
};

// A WebSocket client; open() gives the HTTP status when the upgrade is refused.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  // 101 on success, else the server's status.
  int open(int port, const std::string& target, const std::string& origin = "");
  bool sendText(const std::string& text);
  bool sendBinary(const std::string& bytes);
  struct Message {
    std::string data;
    bool binary = false;
  };
  // The next message; nullopt once the connection is gone.
  std::optional<Message> read();
  // Reads until the collected binary output contains `needle` or the text
  // "closed" message arrives; gives everything read.
  std::string readUntil(const std::string& needle, bool* closed = nullptr);
  // Bytes of the HTTP body when open() was refused.
  const std::string& refusal() const { return refusal_; }
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string refusal_;
};

// A saved server record, added to the vault.
Host addHost(App& app, const std::string& address, int port, const std::string& user,
             const std::string& password = "", const std::string& keyId = "",
             const std::string& jumpHostId = "");
// A saved key made from a private-key text.
std::string addKey(App& app, const std::string& privateKey, const std::string& publicLine = "");
// Trusts a fingerprint for an address text.
void trustKey(App& app, const std::string& hostPort, const std::string& fingerprint);

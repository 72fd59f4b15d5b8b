#pragma once
// Helpers for tests of the SSH layer through the application: a WebSocket
// client for the terminal, and records put straight into the store.
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"

// A WebSocket client; open() gives the HTTP status when the upgrade is refused.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  // 101 on success, else the server's status.
  int open(const std::string& hostPort, const std::string& target, const std::string& origin = "");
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

#pragma once
// An App over a fresh store with a loopback HTTP server in front of it, and a
// small HTTP client that talks to it.
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/http_server.h"
#include "loopback_sshd.h"
#include "store/store.h"

namespace loopback {

// The HTTP server runs until the process ends, so a Front is made once and kept.
struct Front {
  std::unique_ptr<App> app;
  std::unique_ptr<HttpServer> http;
  int port = 0;
  std::string token = std::string(48, 'a');

  explicit Front(const std::string& dataDir) {
    app = std::move(App::NewIn(token, dataDir).value());
    http = std::move(HttpServer::listen("127.0.0.1", 0).value());
    std::string addr = http->address();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    std::thread([s = http.get(), h = app->handler()] { s->serve(h); }).detach();
  }

  // Saves a server record for the sshd with its key and trusted host key; its ID.
  std::string addSshHost(const Sshd& sshd) {
    std::string hostID = newID();
    std::string keyID = newID();
    (void)app->store->Update([&](LocalFile& f) {
      SSHKey k;
      k.ID = keyID;
      k.Name = "bench";
      k.Type = "ed25519";
      k.PrivateKey = slurp(sshd.clientKeyFile());
      k.UpdatedAt = nowMs();
      f.Vault.Keys.push_back(k);
      Host h;
      h.ID = hostID;
      h.Name = "loopback";
      h.Address = "127.0.0.1";
      h.Port = sshd.port();
      h.Username = "root";
      h.KeyID = keyID;
      h.UpdatedAt = nowMs();
      f.Vault.Hosts.push_back(h);
      f.KnownHosts.push_back(KnownHost{"127.0.0.1:" + std::to_string(sshd.port()), "ssh-ed25519",
                                       sshd.hostFingerprint()});
    });
    return hostID;
  }

  // The target of an action: "/api/sftp/<action>?host=…&t=…" plus more query text.
  std::string target(const std::string& host, const std::string& action,
                     const std::string& query) const {
    return "/api/sftp/" + action + "?host=" + host + "&t=" + token + "&" + query;
  }
};

struct Response {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  // A header's value ("" when absent); the name as the server writes it.
  std::string header(const std::string& name) const {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

inline bool sendAll(int s, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// Reads the answer until the server closes. The body is handed to `sink` in
// pieces and kept only when no sink is given; chunked bodies are kept raw.
inline Response readAnswer(int s, const std::function<void(std::string_view)>& sink = nullptr) {
  Response r;
  std::string buf(256 * 1024, '\0');
  bool inBody = false;
  for (;;) {
    ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::string_view got(buf.data(), size_t(n));
    if (!inBody) {
      r.head += got;
      size_t end = r.head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      got = std::string_view(r.head).substr(end + 4);
      std::string rest(got);
      r.head.resize(end + 2);
      inBody = true;
      if (sink)
        sink(rest);
      else
        r.body += rest;
      continue;
    }
    if (sink)
      sink(got);
    else
      r.body += got;
  }
  if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

// One request on a fresh connection ("Connection: close").
inline Response request(int port, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& headers = "") {
  int s = dial(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                    "Content-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  sendAll(s, req);
  Response r = readAnswer(s);
  close(s);
  return r;
}

}  // namespace loopback

/*
 * Drives the application's WebSocket terminal and seeds its store for SSH tests. WsClient wraps
 * one Beast WebSocket stream over TCP: open connects and upgrades it, then sendText, sendBinary
 * and read work on that stream. The free functions write host and key records straight into the
 * vault and mark a host key as trusted.
 */
#include "tests/support/ssh_app.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <thread>

#include "ssh/conns.h"
#include "store/store.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

int WsClient::open(const std::string& hostPort, const std::string& target,
                   const std::string& origin) {
  auto& ws = impl_->ws;
  auto colon = hostPort.rfind(':');
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address(hostPort.substr(0, colon)),
                                        uint16_t(std::stoi(hostPort.substr(colon + 1)))));
  // The decorator adds Origin only when one is given, so an upgrade with no Origin can be tried
  // too.
  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
  }));
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, "127.0.0.1", target, ec);
  // On a refused upgrade res holds the server's answer, so its status is returned and its body
  // kept for refusal().
  if (ec) {
    refusal_ = res.body();
    return int(res.result_int());
  }
  return 101;
}

bool WsClient::sendText(const std::string& text) {
  beast::error_code ec;
  // text(true) sets the frame type for this and every later write until changed.
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

bool WsClient::sendBinary(const std::string& bytes) {
  beast::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes), ec);
  return !ec;
}

std::optional<WsClient::Message> WsClient::read() {
  beast::flat_buffer buf;
  beast::error_code ec;
  impl_->ws.read(buf, ec);
  if (ec) return std::nullopt;
  // got_binary reports the type of the message just read.
  return Message{beast::buffers_to_string(buf.data()), impl_->ws.got_binary()};
}

std::string WsClient::readUntil(const std::string& needle, bool* closed) {
  std::string all;
  if (closed) *closed = false;
  while (auto m = read()) {
    // The exact text {"type":"closed"} ends the loop and is not added; with an empty needle the
    // loop stops only at that message or when the connection is gone.
    if (!m->binary && m->data == R"({"type":"closed"})") {
      if (closed) *closed = true;
      break;
    }
    all += m->data;
    if (!needle.empty() && all.find(needle) != std::string::npos) break;
  }
  return all;
}

void WsClient::close() {
  beast::error_code ec;
  // Closing the TCP socket drops the connection without a WebSocket close frame.
  impl_->ws.next_layer().close(ec);
}

Host addHost(App& app, const std::string& address, int port, const std::string& user,
             const std::string& password, const std::string& keyId, const std::string& jumpHostId) {
  Host h;
  h.ID = newID();
  h.Name = address;
  h.Address = address;
  h.Port = port;
  h.Username = user;
  h.Password = password;
  if (!keyId.empty()) h.KeyID = keyId;
  if (!jumpHostId.empty()) h.JumpHostID = jumpHostId;
  h.UpdatedAt = nowMs();
  (void)app.store->Update([&](LocalFile& f) { upsert(f.Vault.Hosts, h); });
  return h;
}

std::string addKey(App& app, const std::string& privateKey, const std::string& publicLine) {
  SSHKey k;
  k.ID = newID();
  k.Name = "test key";
  k.PrivateKey = privateKey;
  k.PublicKey = publicLine;
  k.UpdatedAt = nowMs();
  (void)app.store->Update([&](LocalFile& f) { upsert(f.Vault.Keys, k); });
  return k.ID;
}

void trustKey(App& app, const std::string& hostPort, const std::string& fingerprint) {
  app.conns->Trust({hostPort, "ssh-ed25519", fingerprint, ""});
}

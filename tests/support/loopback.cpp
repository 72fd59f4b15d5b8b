/*
 * Runs the application and its HTTP server in-process for tests, with a one-shot HTTP client to
 * reach it. TestApp's constructor creates the App in its data folder, binds the server to a
 * kernel-chosen loopback port and serves from a background thread; the destructor stops the server
 * and joins that thread.
 */
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpReply httpCall(const std::string& hostPort, const std::string& method,
                   const std::string& target, const std::string& body, const Headers& headers) {
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  // The port is taken after the last colon.
  auto colon = hostPort.rfind(':');
  sock.connect({asio::ip::make_address(hostPort.substr(0, colon)),
                static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1)))});
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, hostPort);
  req.set(http::field::connection, "close");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Content-Length is set for any body, and for POST and PUT even when empty, so those always
  // carry a length.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // No body limit, so large answers are read whole; headers are capped at 1 MiB.
  parser.body_limit(boost::none);
  parser.header_limit(1 << 20);
  http::read(sock, buf, parser);
  HttpReply reply;
  reply.status = int(parser.get().result_int());
  for (const auto& f : parser.get()) {
    std::string name(f.name_string());
    // Names are lowered so HttpReply::header finds them by lower-case name; a repeated header
    // keeps its last value.
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(f.value());
  }
  reply.body = parser.get().body();
  return reply;
}

TestApp::TestApp() : temp_(std::make_unique<TempDir>()) {
  dataDir_ = temp_->path() + "/Nimbrel";
  start();
}

TestApp::TestApp(const std::string& dataDir) : dataDir_(dataDir) {
  start();
}

void TestApp::start() {
  auto app = App::NewIn(newToken(), dataDir_);
  if (!app) throw std::runtime_error(app.error().message());
  app_ = std::move(*app);
  // Port 0 makes the server take a free port, known afterwards only through address().
  auto server = HttpServer::listen("127.0.0.1", 0);
  if (!server) throw std::runtime_error(server.error().message());
  server_ = std::move(*server);
  addr_ = server_->address();
  thread_ = std::thread([this] { server_->serve(app_->handler()); });
}

TestApp::~TestApp() {
  server_->stop();
  thread_.join();
}

HttpReply TestApp::call(const std::string& method, const std::string& target,
                        const std::string& body) {
  return httpCall(addr_, method, target, body, {{"X-Token", app_->token}});
}

/*
 * Keeps one TCP connection to a loopback port for many requests in turn: Connect builds the Impl
 * holding the socket and a read buffer, and send or sendRaw write a request, then Impl::read
 * parses the answer. The buffer lives across calls, so bytes read past one answer stay for the
 * next.
 */
#include "tests/support/loopback_client.h"

#include <chrono>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct LoopbackClient::Impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;

  Result<LoopbackAnswer> read() {
    http::response_parser<http::string_body> parser;
    // A body over 64 MiB fails the read.
    parser.body_limit(64 * 1024 * 1024);
    // Read with a deadline, so that a server that stays silent fails the
    // caller instead of hanging it.
    std::optional<beast::error_code> result;
    http::async_read(socket, buffer, parser, [&](beast::error_code ec, size_t) { result = ec; });
    ioc.restart();
    // run_for gives up after 30 seconds even if the read is still pending, leaving result empty.
    ioc.run_for(std::chrono::seconds(30));
    if (!result) {
      beast::error_code ignored;
      // Closing the socket cancels the pending read, and run() lets its handler finish before the
      // locals it captures go away; the connection cannot be used afterwards.
      socket.close(ignored);
      ioc.restart();
      ioc.run();
      return failure("http read: no answer within 30 s");
    }
    if (*result) return failure("http read: " + result->message());
    auto& res = parser.get();
    return LoopbackAnswer{int(res.result_int()), std::move(res.body())};
  }
};

LoopbackClient::LoopbackClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackClient::LoopbackClient(LoopbackClient&&) noexcept = default;
LoopbackClient& LoopbackClient::operator=(LoopbackClient&&) noexcept = default;
LoopbackClient::~LoopbackClient() = default;

Result<LoopbackClient> LoopbackClient::Connect(uint16_t port) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return failure("http connect: " + ec.message());
  // Turning Nagle off keeps small requests from being held back; a failure here is ignored.
  impl->socket.set_option(tcp::no_delay(true), ec);
  return LoopbackClient(std::move(impl));
}

Result<LoopbackAnswer> LoopbackClient::send(std::string_view method, std::string_view target,
                                            std::string_view body, const HttpHeaders& headers) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::string(body);
  // prepare_payload sets Content-Length, 0 for an empty body.
  req.prepare_payload();
  beast::error_code ec;
  http::write(impl_->socket, req, ec);
  if (ec) return failure("http write: " + ec.message());
  return impl_->read();
}

Result<LoopbackAnswer> LoopbackClient::sendRaw(std::string_view bytes) {
  beast::error_code ec;
  // The bytes go out unchanged, with no Host or length added.
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return failure("http write: " + ec.message());
  return impl_->read();
}

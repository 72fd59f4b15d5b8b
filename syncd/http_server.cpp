/*
 * Serves HTTP/1.1 with Boost.Beast. An accept loop gives each new socket its own strand and hands
 * it to a Connection. The Connection reads a header, then a body, passes the request to the shared
 * handler and writes the reply, repeating while keep-alive holds. Options, handler and a
 * live-connection counter sit in one Shared record that the server and every connection point to.
 * run drives the I/O context until stop, SIGINT or SIGTERM.
 */
#include "syncd/http_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace syncd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kMaxHeaderBytes = 16 * 1024;

struct Shared {
  ServerOptions options;
  HttpServer::Handler handler;
  // Raised in accept before a Connection is made and lowered in its destructor, so it counts live
  // connections.
  std::atomic<size_t> connections{0};
};

// The address a request counts against: the peer, or behind a local proxy the
// last hop it recorded.
std::string clientOf(const Shared& s, const tcp::endpoint& peer, std::string_view forwarded) {
  std::string direct = peer.address().to_string();
  // The forwarded header is used only from a loopback peer with behindProxy set. A header of "A,
  // B" yields "B"; one holding only spaces falls back to the peer.
  if (!s.options.behindProxy || !peer.address().is_loopback() || forwarded.empty()) return direct;
  size_t comma = forwarded.rfind(',');
  std::string_view last = comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1);
  while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
  while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
  return last.empty() ? direct : std::string(last);
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {
    boost::system::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
  }
  ~Connection() { shared_->connections--; }

  void start() { readHeader(); }

 private:
  // A fresh parser per request resets its limits and state; the header gets its own deadline,
  // separate from the body's.
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(shared_->options.maxBodyBytes);
    stream_.expires_after(shared_->options.headerTimeout);
    // Each completion handler holds a shared pointer to the connection; once no operation is
    // pending, the connection is destroyed.
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return fail(ec);
    stream_.expires_after(shared_->options.bodyTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(beast::error_code ec) {
    if (ec) return fail(ec);
    // The handler runs synchronously on this strand, and the stream timer does not bound its time.
    stream_.expires_never();
    auto& req = parser_->get();
    Request r;
    r.method = std::string(req.method_string());
    std::string_view target = req.target();
    // The query string is dropped, so "/v1/vault?x=1" reaches the handler as "/v1/vault".
    r.path = std::string(target.substr(0, target.find('?')));
    r.authorization = std::string(req[http::field::authorization]);
    r.client = clientOf(*shared_, peer_, req["X-Forwarded-For"]);
    r.body = std::move(req.body());
    Reply reply = shared_->handler(r);
    send(reply.status, std::move(reply.body), req.keep_alive());
  }

  // Refuses a request that could not be read whole, or closes quietly when the
  // peer went away or took too long.
  void fail(beast::error_code ec) {
    if (ec == http::error::body_limit)
      return send(413, R"({"error":"request body too large"})", false);
    if (ec == http::error::header_limit)
      return send(431, R"({"error":"request header too large"})", false);
    // Any other Beast HTTP parse error gets a 400. End of stream and a partial message close
    // without a reply, as do errors from other categories such as a timeout.
    bool malformed = &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) return send(400, R"({"error":"malformed request"})", false);
    close();
  }

  void send(int status, std::string body, bool keepAlive) {
    // res_ is a member because async_write needs it alive until the write completes; it is reset
    // for each reply.
    res_ = {};
    res_.result(static_cast<unsigned>(status));
    res_.version(11);
    res_.set(http::field::server, "nimbrel-syncd");
    res_.set(http::field::content_type, "application/json");
    res_.set(http::field::cache_control, "no-store");
    res_.keep_alive(keepAlive);
    res_.body() = std::move(body);
    res_.prepare_payload();
    stream_.expires_after(shared_->options.bodyTimeout);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // The keep-alive flag set above decides between reading the next request and closing; error
      // replies always pass false.
      if (ec || !self->res_.keep_alive()) return self->close();
      self->readHeader();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Shared> shared_;
  tcp::endpoint peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
};

}  // namespace

struct HttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::signal_set signals{ioc, SIGINT, SIGTERM};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  void accept() {
    // Each socket gets its own strand, so one connection's handlers never run at the same time as
    // each other, while different connections spread over all threads.
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        // The post-increment compares the old count: with a limit of 2 and 2 live, 2 < 2 fails and
        // the count goes back down.
        if (shared->connections++ < shared->options.maxConnections) {
          std::make_shared<Connection>(std::move(s), shared)->start();
        } else {
          shared->connections--;  // over the limit: the socket closes as it goes
        }
      }
      // The loop re-arms after every result except operation_aborted.
      accept();
    });
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const ServerOptions& options,
                                                       Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->shared->options = options;
  impl->shared->handler = std::move(handler);
  beast::error_code ec;
  auto address = asio::ip::make_address(options.host, ec);
  if (ec) return failure("listen: bad address " + options.host + ": " + ec.message());
  tcp::endpoint ep(address, options.port);
  std::string where = options.host + ":" + std::to_string(options.port);
  auto& a = impl->acceptor;
  if (a.open(ep.protocol(), ec); ec) return failure("listen " + where + ": " + ec.message());
  if (a.set_option(asio::socket_base::reuse_address(true), ec); ec)
    return failure("listen " + where + ": " + ec.message());
  if (a.bind(ep, ec); ec) return failure("listen " + where + ": " + ec.message());
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec)
    return failure("listen " + where + ": " + ec.message());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::address() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

void HttpServer::run() {
  impl_->signals.async_wait([this](beast::error_code ec, int) {
    if (!ec) stop();
  });
  impl_->accept();
  std::vector<std::thread> threads;
  // The calling thread is one of the configured threads, so threads - 1 extra start; with 0 or 1,
  // only the caller runs.
  for (unsigned i = 1; i < impl_->shared->options.threads; ++i)
    threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
}

void HttpServer::stop() {
  // Stopping the context makes every run call return, so run joins its threads and returns.
  impl_->ioc.stop();
}

}  // namespace syncd

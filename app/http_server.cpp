// The only translation unit with Beast's HTTP server side: the listener, one
// thread per connection, the request/response objects handed to operations,
// and the WebSocket taken over from a connection.
#include "app/http_server.h"

#include <sys/socket.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <thread>

#include "app/http.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The only deadline is reading a request header; bodies and handlers run without one.
constexpr auto kHeaderTimeout = 10s;

// A WebSocket with its own I/O thread. Reads are queued by a read loop on that
// thread; writes are posted to it and waited for, so callers on any thread may
// block while the socket itself is only ever touched by its own thread.
class ServerWebSocket final : public WebSocket {
 public:
  // Takes the connection's descriptor over onto a context of its own, which
  // outlives the connection thread that made the handshake.
  explicit ServerWebSocket(tcp::socket::native_handle_type fd) : ws_(ioc_) {
    beast::error_code ec;
    // The descriptor came from a released socket, so this stream now owns it; an assign error is
    // not reported here.
    ws_.next_layer().assign(tcp::v4(), fd, ec);
  }
  ~ServerWebSocket() override {
    // drop() queues the close on the context; releasing the work guard then lets run() return once
    // the pending work ends, so the join can finish.
    drop();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  Status accept(const http::request<http::buffer_body>& req) {
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "Nimbrel"); }));
    beast::error_code ec;
    ws_.accept(req, ec);
    if (ec) return failure("websocket: " + ec.message());
    ws_.auto_fragment(false);
    // Each outgoing message goes out as one frame, and incoming messages of up to 64 MiB are
    // accepted.
    ws_.read_message_max(64 * 1024 * 1024);
    // The first async_read is queued before run() starts on the new thread; from here on, every
    // socket operation runs on that thread.
    thread_ = std::thread([this] {
      readLoop();
      ioc_.run();
    });
    return {};
  }

  Result<Message> read() override {
    std::unique_lock lock(mu_);
    // Messages already queued are still handed out after a close; the error comes only once the
    // inbox is empty.
    cv_.wait(lock, [&] { return !inbox_.empty() || closed_; });
    if (inbox_.empty()) return failure(closeReason_.empty() ? "websocket closed" : closeReason_);
    Message m = std::move(inbox_.front());
    inbox_.pop_front();
    inboxBytes_ -= m.data.size();
    // A paused read loop restarts only after the reader has drained below half the limit (under 2
    // MiB of 4 MiB), not at the first message taken.
    if (paused_ && inboxBytes_ < kInboxLimit / 2) {
      paused_ = false;
      asio::post(ioc_, [this] { readLoop(); });
    }
    return m;
  }

  Status writeText(std::string_view text) override { return write(text, false); }
  Status writeBinary(std::string_view bytes) override { return write(bytes, true); }

  void drop() override {
    // The close is posted because the socket is used only on its own thread; closed_ is set at
    // once, so blocked readers wake before the close has run.
    asio::post(ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).close(ec);
    });
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  static constexpr size_t kInboxLimit = 4 * 1024 * 1024;

  void readLoop() {
    // Shared with the completion handler, so the buffer lives until the read ends.
    auto buf = std::make_shared<beast::flat_buffer>();
    ws_.async_read(*buf, [this, buf](beast::error_code ec, size_t) {
      std::lock_guard lock(mu_);
      if (ec) {
        closed_ = true;
        closeReason_ = "websocket: " + ec.message();
        cv_.notify_all();
        return;
      }
      // got_binary is read here, before the next read can change it.
      Message m{beast::buffers_to_string(buf->data()), ws_.got_binary()};
      inboxBytes_ += m.data.size();
      inbox_.push_back(std::move(m));
      cv_.notify_all();
      // A reader that falls behind stops the read loop, so the peer's TCP
      // window closes instead of our memory growing.
      if (inboxBytes_ >= kInboxLimit)
        paused_ = true;
      else
        asio::post(ioc_, [this] { readLoop(); });
    });
  }

  Status write(std::string_view data, bool binary) {
    // Only one write may be in flight on the stream. The caller blocks on the future, so data and
    // done, captured by reference, live until the completion handler has run.
    std::lock_guard one(writeMu_);
    std::promise<beast::error_code> done;
    auto result = done.get_future();
    asio::post(ioc_, [this, data, binary, &done] {
      ws_.binary(binary);
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [&done](beast::error_code ec, size_t) { done.set_value(ec); });
    });
    if (auto ec = result.get()) return failure("websocket: " + ec.message());
    return {};
  }

  // ioc_ is declared before ws_ because the stream is built on it; members are destroyed in
  // reverse order, so the stream goes before its context.
  asio::io_context ioc_;
  // Keeps the context's thread alive while the read loop is paused.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  websocket::stream<tcp::socket> ws_;
  std::mutex writeMu_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> inbox_;
  size_t inboxBytes_ = 0;
  // inbox_, inboxBytes_, paused_, closed_ and closeReason_ are guarded by mu_.
  bool paused_ = false, closed_ = false;
  std::string closeReason_;
};

// One connection's state while a request is served.
struct Connection {
  // The context drives only the timed header read; every other operation on the stream is
  // synchronous.
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  bool tookOver = false;  // the socket became a WebSocket
};

class Request final : public HttpRequest {
 public:
  // Method and target are copied once so that method() and target() can return references.
  Request(Connection& c, http::request_parser<http::buffer_body>& p)
      : c_(c), p_(p), method_(p.get().method_string()), target_(p.get().target()) {}

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  std::string header(std::string_view name) const override {
    auto it = p_.get().find(name);
    return it == p_.get().end() ? std::string() : std::string(it->value());
  }

  // The parser writes body bytes straight into buf: data and size point at it, and the size left
  // after read_some gives the count received. need_buffer only means buf is full. A read that
  // parses only framing, such as a chunk header, loops for more; 0 means the body is complete.
  Result<size_t> readSome(char* buf, size_t n) override {
    if (n == 0) return 0;
    // A client that sent "Expect: 100-continue" waits for this reply before sending the body, so
    // it goes out before the first body read.
    sendContinue();
    while (!p_.is_done()) {
      p_.get().body().data = buf;
      p_.get().body().size = n;
      beast::error_code ec;
      http::read_some(c_.stream, c_.buffer, p_, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t got = n - p_.get().body().size;
      if (ec) return failure("reading the request body: " + ec.message());
      if (got > 0) return got;
    }
    return 0;
  }

  Result<std::string> readBody(size_t limit) override {
    std::string body;
    char chunk[65536];
    while (true) {
      // One byte more than the limit tells a body over it from one exactly at it.
      size_t room = std::min(sizeof chunk, limit + 1 - body.size());
      auto n = readSome(chunk, room);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return body;
      body.append(chunk, *n);
      // With limit 10, at most 11 bytes are asked for; an 11th byte makes the size 11 and fails,
      // while exactly 10 bytes followed by 0 returns the body.
      if (body.size() > limit) return failure("http: request body too large");
    }
  }

  Result<std::unique_ptr<WebSocket>> acceptWebSocket() override {
    if (!websocket::is_upgrade(p_.get())) return failure("websocket: not an upgrade request");
    beast::error_code ec;
    // The socket gives up its descriptor without closing it; tookOver makes serveConnection return
    // without answering or closing.
    auto fd = c_.stream.socket().release(ec);
    if (ec) return failure("websocket: " + ec.message());
    c_.tookOver = true;
    auto ws = std::make_unique<ServerWebSocket>(fd);
    if (auto st = ws->accept(p_.get()); !st) return std::unexpected(st.error());
    return std::unique_ptr<WebSocket>(std::move(ws));
  }

  // serveConnection checks this before reading another request from the same connection.
  bool bodyDone() const { return p_.is_done(); }

 private:
  void sendContinue() {
    if (continued_) return;
    continued_ = true;
    auto it = p_.get().find(http::field::expect);
    if (it != p_.get().end() && beast::iequals(it->value(), "100-continue")) {
      beast::error_code ec;
      asio::write(c_.stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    }
  }

  Connection& c_;
  http::request_parser<http::buffer_body>& p_;
  std::string method_, target_;
  bool continued_ = false;
};

class Response final : public HttpResponse {
 public:
  // Answers are HTTP/1.1, and keep-alive follows the request.
  Response(Connection& c, bool keepAlive) : c_(c) {
    head_.version(11);
    head_.keep_alive(keepAlive);
  }

  void setHeader(std::string_view name, std::string_view value) override { head_.set(name, value); }

  // Any call after the answer has started is ignored. Content-Length comes from the body, so a
  // whole answer is never chunked; a write error marks the connection as not reusable.
  void send(int status, std::string_view body) override {
    if (started_) return;
    started_ = finished_ = true;
    head_.result(status);
    head_.content_length(body.size());
    http::response_serializer<http::empty_body> sr(head_);
    beast::error_code ec;
    http::write_header(c_.stream, sr, ec);
    if (!ec && !body.empty()) asio::write(c_.stream, asio::buffer(body.data(), body.size()), ec);
    if (ec) failed_ = true;
  }

  Status begin(int status) override {
    if (started_) return failure("answer already started");
    started_ = true;
    head_.result(status);
    // A Content-Length set by the operation selects a fixed-length answer and is remembered for
    // finish(): with "1024" and 1000 bytes written, finish() fails.
    auto length = head_.find(http::field::content_length);
    chunked_ = length == head_.end();
    if (chunked_)
      head_.chunked(true);
    else
      promised_ = std::strtoull(std::string(length->value()).c_str(), nullptr, 10);
    http::response_serializer<http::empty_body> sr(head_);
    beast::error_code ec;
    http::write_header(c_.stream, sr, ec);
    return check(ec);
  }

  Status write(std::string_view bytes) override {
    // A write before begin() starts a 200 answer.
    if (!started_)
      if (auto st = begin(200); !st) return st;
    // An empty chunk would end a chunked body, so empty writes send nothing.
    if (bytes.empty()) return {};
    beast::error_code ec;
    if (chunked_)
      asio::write(c_.stream, http::make_chunk(asio::buffer(bytes.data(), bytes.size())), ec);
    else
      asio::write(c_.stream, asio::buffer(bytes.data(), bytes.size()), ec);
    sent_ += bytes.size();
    return check(ec);
  }

  Status finish() override {
    if (!started_)
      if (auto st = begin(200); !st) return st;
    // finish() after send(), or a second finish(), does nothing.
    if (finished_) return {};
    finished_ = true;
    beast::error_code ec;
    if (chunked_) asio::write(c_.stream, http::make_chunk_last(), ec);
    // A body cut short of its announced length must end the connection, so the
    // client sees the loss instead of waiting for bytes that never come.
    if (!chunked_ && sent_ < promised_) {
      failed_ = true;
      return failure("answer ended before its announced length");
    }
    return check(ec);
  }

  bool started() const override { return started_; }
  // The connection carries another request only if the answer completed without a write error and
  // keep-alive was agreed.
  bool reusable() const { return !failed_ && finished_ && head_.keep_alive(); }

 private:
  Status check(beast::error_code ec) {
    if (!ec) return {};
    failed_ = true;
    return failure("writing the answer: " + ec.message());
  }

  Connection& c_;
  http::response<http::empty_body> head_;
  bool started_ = false, finished_ = false, chunked_ = false, failed_ = false;
  uint64_t promised_ = 0, sent_ = 0;
};

// Serves the requests of one connection in turn on the calling thread. It stops on a read or write
// error, an answer that cannot be reused, an unread body or a WebSocket takeover.
void serveConnection(tcp::socket::native_handle_type fd, const App::Handler& handler) {
  Connection c;
  beast::error_code ec;
  c.stream.socket().assign(tcp::v4(), fd, ec);
  if (ec) return;
  c.stream.socket().set_option(tcp::no_delay(true), ec);
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    // Headers may be up to 1 MiB; there is no parser body limit, since operations apply their own
    // limits when reading.
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    c.stream.expires_after(kHeaderTimeout);
    beast::error_code readEc;
    // The header read is asynchronous only so the stream's timer can cancel it. run() returns when
    // the read completes or the 10 s expiry ends it, and restart() readies a context stopped by
    // the previous run().
    http::async_read_header(c.stream, c.buffer, parser,
                            [&](beast::error_code e, size_t) { readEc = e; });
    c.ioc.restart();
    c.ioc.run();
    c.stream.expires_never();
    if (readEc) break;

    Request req(c, parser);
    Response res(c, parser.get().keep_alive());
    handler(res, req);
    if (c.tookOver) return;
    // An operation that sent nothing still answers, with an empty 200.
    if (!res.started()) res.send(200, "");
    // A failed finish(), such as a fixed-length body cut short, ends the connection.
    if (!res.started() || !res.finish()) break;
    // A body the operation left unread would be taken for the next request.
    if (!req.bodyDone() || !res.reusable()) break;
  }
  beast::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  c.stream.socket().close(ignored);
}

}  // namespace

// active counts connection threads under mu; idle is signalled when it drops to zero, which stop()
// waits for.
struct HttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& host,
                                                       unsigned short port) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  // The host must be a literal address; it is not resolved as a name.
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return failure("listen tcp " + host + ": " + ec.message());
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure("listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::address() const {
  auto ep = impl_->acceptor.local_endpoint();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

void HttpServer::serve(App::Handler handler) {
  // Shared so that detached connection threads keep the handler alive after serve() returns.
  auto shared = std::make_shared<const App::Handler>(std::move(handler));
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(impl_->ioc);
    impl_->acceptor.accept(socket, ec);
    // stop() sets stopping before waking accept, so the woken accept is not retried.
    if (impl_->stopping) return;
    if (ec) {
      // Out of descriptors and similar passing conditions: let them pass.
      std::this_thread::sleep_for(10ms);
      continue;
    }
    auto fd = socket.release(ec);
    if (ec) continue;
    {
      std::lock_guard lock(impl_->mu);
      // The count rises before the thread starts, so stop() cannot see zero while a thread is
      // about to begin.
      ++impl_->active;
    }
    // Threads reach Impl through a raw pointer, so the server must outlive them; stop() waits up
    // to 10 s for that.
    Impl* impl = impl_.get();
    std::thread([fd, shared, impl] {
      serveConnection(fd, *shared);
      std::lock_guard lock(impl->mu);
      if (--impl->active == 0) impl->idle.notify_all();
    }).detach();
  }
}

void HttpServer::stop() {
  impl_->stopping = true;
  // Wakes the accept call; closing the descriptor under it would race.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  std::unique_lock lock(impl_->mu);
  // The wait gives up after 10 s, and connections still open then keep running.
  impl_->idle.wait_for(lock, 10s, [&] { return impl_->active == 0; });
}

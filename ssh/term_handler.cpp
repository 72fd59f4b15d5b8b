#include <thread>

#include "app/api.h"
#include "app/app.h"
#include "app/websocket_origin.h"
#include "ssh/ssh_conn.h"
#include "ssh/term_messages.h"

namespace {

constexpr size_t kChunk = 32768;

// Copies the shell's output to the page until it ends, then says so and ends
// the socket; the page's next read fails and ends the input loop.
void pumpOutput(SshChannel& ch, WebSocket& ws, std::mutex& writeMu) {
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = ch.read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    std::lock_guard lock(writeMu);
    (void)ws.writeBinary(std::string_view(buf.data(), *n));
  }
  {
    std::lock_guard lock(writeMu);
    (void)ws.writeText(R"({"type":"closed"})");
  }
  ws.drop();
}

}  // namespace

void App::term(HttpResponse& w, HttpRequest& r) {
  if (!originAllowed(r.header("Origin"))) return fail(w, 403, "forbidden");
  auto c = clientFor(r.query("host"), "");
  if (!c) return connErr(w, c.error());
  auto& [conn, host] = *c;
  auto ws = r.acceptWebSocket();
  if (!ws) return;
  // The socket reads slowly when the page does: the channel's own bounded
  // buffer then stops taking output, and the server waits.
  auto ch = conn->openSession({.mergeStderr = false, .readBuffer = 4 * kChunk});
  if (!ch) {
    (void)(*ws)->writeText(errorLine(ch.error().message()));
    (*ws)->drop();
    return;
  }
  TermSize size = initialSize(r.query("cols"), r.query("rows"));
  if (!(*ch)->requestPty("xterm-256color", size.cols, size.rows) || !(*ch)->shell()) {
    (*ch)->close();
    (*ws)->drop();
    return;
  }
  if (!host.StartupCommand.empty()) (void)(*ch)->write(typedCommand(host.StartupCommand));

  std::mutex writeMu;
  std::thread pump(pumpOutput, std::ref(**ch), std::ref(**ws), std::ref(writeMu));
  for (;;) {
    auto msg = (*ws)->read();
    if (!msg) break;
    if (!msg->binary) {
      if (auto resize = resizeRequest(msg->data)) {
        (void)(*ch)->resize(resize->cols, resize->rows);
        continue;
      }
    }
    (void)(*ch)->write(msg->data);
  }
  (*ch)->close();
  (*ws)->drop();
  pump.join();
}

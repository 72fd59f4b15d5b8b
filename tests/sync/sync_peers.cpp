/*
 * Support for sync tests: hex conversion, a bridge to the Python peer script run through the
 * shell, and HTTP listeners on loopback that serve on detached threads for the rest of the
 * process. FakeService answers each request with a script that can be swapped while it serves, and
 * records every request it saw. SilentService listens but never accepts, so its address connects
 * and is never answered. Each Installation is the app in its own temporary folder behind its own
 * listener, and request sends the app's token with every call.
 */
#include "tests/sync/sync_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "app/http.h"
#include "app/http_server.h"
#include "platform/random.h"
#include "store/store.h"

std::string toHex(std::string_view bytes) {
  return hexLower(bytes);
}

// Reads two digits at a time, so an odd last digit is ignored. std::stoi throws on characters that
// are not hex.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The input goes through a temporary file redirected to standard input. Trailing line feeds are
// stripped from the output, and any non-zero exit status is a failure.
Result<std::string> python(const std::vector<std::string>& args, std::string_view input) {
  TempDir dir;
  std::string in = dir.path() + "/in";
  std::ofstream(in, std::ios::binary) << input;
  // Arguments are hexadecimal or plain words; quoting keeps empty ones.
  std::string cmd = "/usr/bin/python3 " NIMBREL_SOURCE_DIR "/tests/sync/peer.py";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " < " + in;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return failure("popen failed");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  if (status != 0) return failure("python peer failed with status " + std::to_string(status));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

namespace {

// Serves handler on a fresh loopback listener for the rest of the process.
std::string serveForever(App::Handler handler) {
  // Port 0 lets the system pick a free port, and address() reports the one chosen.
  auto server = HttpServer::listen("127.0.0.1", 0);
  if (!server) throw std::runtime_error(server.error().message());
  std::string address = (*server)->address();
  // The thread owns the server and the handler and is detached, so serving continues after the
  // caller returns.
  std::thread([s = std::move(*server), handler = std::move(handler)]() mutable {
    s->serve(std::move(handler));
  }).detach();
  return "http://" + address;
}

}  // namespace

struct FakeService::Shared {
  mutable std::mutex mu;
  Script script;
  std::vector<SeenRequest> seen;
};

FakeService::FakeService(Script script) : shared_(std::make_shared<Shared>()) {
  shared_->script = std::move(script);
  // The handler holds its own shared pointer, so the shared state lives as long as the serving
  // thread, not just the FakeService object.
  url_ = serveForever([shared = shared_](HttpResponse& w, HttpRequest& r) {
    // The body is read up to 64 MiB; if reading fails, an empty body is recorded.
    SeenRequest s{r.method(), std::string(r.path()), r.header("Authorization"),
                  r.header("Content-Type"), r.readBody(64 << 20).value_or("")};
    Script script;
    {
      std::lock_guard lock(shared->mu);
      shared->seen.push_back(s);
      // The script is copied under the lock and run outside it, so a slow script does not block
      // seen or setScript.
      script = shared->script;
    }
    CannedAnswer a = script(s);
    w.send(a.status, a.body);
  });
}

std::vector<SeenRequest> FakeService::seen() const {
  std::lock_guard lock(shared_->mu);
  return shared_->seen;
}

void FakeService::setScript(Script script) {
  std::lock_guard lock(shared_->mu);
  shared_->script = std::move(script);
}

SilentService::SilentService() {
  // Only listen is called, never accept, so up to 16 connections queue without any answer.
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen");
  url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

SilentService::~SilentService() {
  close(fd_);
}

SyncService::SyncService() {
#ifndef NIMBREL_SYNCD_BIN
  // Without the service binary in the build, construction throws and the test errors out.
  throw std::runtime_error("the sync service is not part of this build");
#else
  auto p = SyncdProcess::Start(NIMBREL_SYNCD_BIN, dir_.path() + "/syncd.db");
  if (!p) throw std::runtime_error(p.error().message());
  process_ = std::move(*p);
#endif
}

Installation::Installation() {
  // Ownership is released into a raw pointer because the detached server thread keeps using the
  // app.
  auto app = App::NewIn(newToken(), dir_.path());
  if (!app) throw std::runtime_error(app.error().message());
  app_ = app->release();
  base_ = serveForever(app_->handler());
}

Installation::~Installation() {
  // The server thread keeps using the object; only its own threads end here.
  app_->stopSyncing();
}

HttpAnswer Installation::request(const std::string& method, const std::string& target,
                                 const std::string& body, const std::string& contentType) {
  // Allows 60 seconds and an answer of up to 64 MiB.
  HttpClient client(std::chrono::seconds(60), 64 << 20);
  std::vector<std::string> headers{"X-Token: " + app_->token};
  if (!contentType.empty()) headers.push_back("Content-Type: " + contentType);
  // An empty body is sent as no body at all.
  auto a = client.send(method, base_ + target, headers, body.empty() ? nullptr : &body);
  if (!a) throw std::runtime_error(a.error().message());
  return *a;
}

void Installation::setCloud(const std::string& url) {
  (void)app_->store->Update([&](LocalFile& d) { d.Sync.CloudURL = url; });
}

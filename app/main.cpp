// Start-up: token, application object, loopback listener, HTTP server, sync
// loop, then the window (or, without one, the default browser).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>

#include "app/app.h"
#include "app/http_server.h"
#include "app/web_files.h"
#include "platform/desktop.h"

namespace {
std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}
}  // namespace

int main() {
  // A client that goes away mid-answer must not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  std::string token = newToken();
  auto app = App::New(token);
  if (!app) fatal("Cannot open Nimbrel data: " + app.error().message());
  auto server = HttpServer::listen("127.0.0.1", 0);
  if (!server) fatal(server.error().message());

  App& a = **app;
  HttpServer& s = **server;
  std::thread([&] { s.serve(a.handler()); }).detach();
  std::string url = "http://" + s.address() + "/?t=" + token;
  std::thread([&] { a.syncLoop(); }).detach();

  auto icon = webFile("icon.png");
  if (openWindow(url, icon ? icon->bytes : std::string_view())) {
    // Closing the window ends everything at once; every change is already saved.
    std::fflush(nullptr);
    _exit(0);
  }
  openBrowser(url);
  std::fprintf(stderr, "%sNimbrel is running at %s\n", localTimestamp().c_str(), url.c_str());
  std::fflush(stderr);
  for (;;) pause();
}

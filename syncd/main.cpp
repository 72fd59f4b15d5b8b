// nimbrel-syncd: the sync service that keeps each account's sealed vault and
// hands it to the account's devices. It never sees a password, a vault key or
// a record in the clear.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "syncd/http_server.h"
#include "syncd/service.h"
#include "syncd/sqlite_storage.h"

namespace {

// Printed alone for --help or -h, and after the error message when the arguments cannot be parsed.
constexpr const char* kUsage =
    "usage: nimbrel-syncd [--listen ADDR:PORT] [--db PATH] [--threads N] [--behind-proxy]\n"
    "  --listen ADDR:PORT  address to serve on (default 127.0.0.1:8787; port 0 picks a free one)\n"
    "  --db PATH           SQLite database file (default nimbrel-syncd.db)\n"
    "  --threads N         threads serving requests (default 4)\n"
    "  --behind-proxy      count clients by the last X-Forwarded-For address when the\n"
    "                      connection comes from this machine (a local TLS proxy)\n";

// Each flag overrides only its own field, so an empty argument list keeps every default.
struct Options {
  syncd::ServerOptions server;
  std::string db = "nimbrel-syncd.db";
};

Status parseListen(std::string_view text, syncd::ServerOptions& out) {
  // rfind takes the last colon, so an IPv6 host keeps its own: "[::1]:9000" splits into "[::1]"
  // and "9000", and the brackets are then stripped to "::1". "host:" is refused for its empty
  // port; ":80" passes with an empty host.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size())
    return failure("--listen wants ADDR:PORT, got \"" + std::string(text) + "\"");
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string port(text.substr(colon + 1));
  char* end = nullptr;
  long n = std::strtol(port.c_str(), &end, 10);
  // strtol stops at the first non-digit, so "80x" leaves end at "x" and is refused; "-1" and
  // "70000" fail the range test; "0" is kept.
  if (*end != '\0' || n < 0 || n > 65535) return failure("--listen: bad port \"" + port + "\"");
  out.host = host;
  out.port = uint16_t(n);
  return {};
}

Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the next argument by advancing the loop index, so a flag's value is never read as an
    // option; a flag in last place has no value and fails.
    auto value = [&]() -> Result<std::string_view> {
      if (i + 1 >= argc) return failure(std::string(a) + " wants a value");
      return std::string_view(argv[++i]);
    };
    if (a == "--listen") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (auto s = parseListen(*v, o.server); !s) return std::unexpected(s.error());
    } else if (a == "--db") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      o.db = std::string(*v);
    } else if (a == "--threads") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // atoi gives 0 for text that is not a number, which the range test then refuses.
      int n = std::atoi(std::string(*v).c_str());
      if (n < 1 || n > 256) return failure("--threads wants a number from 1 to 256");
      o.server.threads = unsigned(n);
    } else if (a == "--behind-proxy") {
      o.server.behindProxy = true;
    } else {
      return failure("unknown option " + std::string(a));
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is looked for before parsing, so it wins even when other arguments are invalid.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  auto options = parseArgs(argc, argv);
  if (!options) {
    std::fprintf(stderr, "nimbrel-syncd: %s\n%s", options.error().message().c_str(), kUsage);
    // Exit status 2 marks bad arguments, 1 a failure to open storage or to listen.
    return 2;
  }
  auto storage = syncd::SqliteStorage::Open(options->db);
  if (!storage) {
    std::fprintf(stderr, "nimbrel-syncd: %s\n", storage.error().message().c_str());
    return 1;
  }
  // The service refers to the storage and the handler refers to the service, so all three must
  // live until run returns.
  syncd::Service service(**storage);
  auto server = syncd::HttpServer::Listen(
      options->server, [&](const syncd::Request& r) { return service.handle(r); });
  if (!server) {
    std::fprintf(stderr, "nimbrel-syncd: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*server)->address().c_str());
  // Flushed so that the bound address, the only way to learn a port picked for 0, reaches a pipe
  // before run blocks.
  std::fflush(stdout);
  (*server)->run();
  return 0;
}

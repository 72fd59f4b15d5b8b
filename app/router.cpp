// The route table, the token guard and the page's files.
#include <openssl/crypto.h>

#include <array>

#include "app/api.h"
#include "app/app.h"
#include "app/web_files.h"

namespace {

// Pairs a path with the App member function that serves it; handler() calls op on its own App
// through a pointer to member.
struct Route {
  std::string_view path;
  void (App::*op)(HttpResponse&, HttpRequest&);
};

// A path ending in "/" takes every path that begins with it; the longest match wins.
constexpr std::array kRoutes = {
    Route{"/api/state", &App::state},
    Route{"/api/hosts", &App::hosts},
    Route{"/api/snippets", &App::snippets},
    Route{"/api/keys", &App::keys},
    Route{"/api/keys/install", &App::installKey},
    Route{"/api/connect", &App::connect},
    Route{"/api/trust", &App::trust},
    Route{"/api/exec", &App::exec},
    Route{"/api/metrics", &App::metricsH},
    Route{"/api/sftp/", &App::sftpH},
    Route{"/api/sync/", &App::syncH},
    Route{"/api/backup/", &App::backupH},
    Route{"/api/settings", &App::settings},
    Route{"/ws/term", &App::term},
};

const Route* match(std::string_view path) {
  const Route* best = nullptr;
  for (const auto& r : kRoutes) {
    // A path ending in "/" matches any longer path that starts with it, so "/api/sftp/download"
    // reaches sftpH, while other paths must match exactly and "/api/keys/installx" matches
    // nothing.
    bool hit = r.path.ends_with('/') ? path.starts_with(r.path) : path == r.path;
    // The strict ">" keeps the earlier entry when two hits have the same length.
    if (hit && (!best || r.path.size() > best->path.size())) best = &r;
  }
  return best;
}

void notFound(HttpResponse& w) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.send(404, "404 page not found\n");
}

void serveFile(HttpResponse& w, HttpRequest& r) {
  std::string path = urlDecode(r.path(), false);
  // Dropping the leading "/" turns "/" into an empty name, which serves "index.html".
  std::string_view name = std::string_view(path).substr(1);
  if (name.empty()) name = "index.html";
  auto f = webFile(name);
  if (!f) return notFound(w);
  w.setHeader("Content-Type", f->contentType);
  // HEAD gets the same status and Content-Type as GET, but an empty body.
  w.send(200, r.method() == "HEAD" ? std::string_view() : f->bytes);
}

}  // namespace

bool App::authorized(const HttpRequest& r) const {
  std::string given = r.header("X-Token");
  // The "t" query parameter is used only when the X-Token header is absent or empty; a non-empty
  // header is never combined with it.
  if (given.empty()) given = r.query("t");
  // Constant time for equal lengths; unequal lengths never match.
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

App::Handler App::handler() {
  return [this](HttpResponse& w, HttpRequest& r) {
    const Route* route = match(r.path());
    // Paths outside the route table are served as built-in files without a token, so the page
    // itself loads before it has one.
    if (!route) return serveFile(w, r);
    // Every routed path needs the token; a missing or wrong one gets 403 before the member
    // function runs.
    if (!authorized(r)) return fail(w, 403, "forbidden");
    (this->*route->op)(w, r);
  };
}

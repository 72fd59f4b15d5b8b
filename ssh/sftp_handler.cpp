// "/api/sftp/<action>": one cached SFTP client per server, then one action on it.
#include <sys/stat.h>

#include <map>

#include "app/api.h"
#include "app/app.h"
#include "ssh/content_sniff.h"
#include "ssh/multipart.h"
#include "ssh/quoted_text.h"
#include "ssh/remote_path.h"
#include "ssh/sftp_channel.h"
#include "ssh/sftp_client.h"
#include "ssh/sftp_ops.h"
#include "ssh/ssh_conn.h"

namespace {
using Client = std::shared_ptr<SftpClient>;
using Action = void (*)(HttpResponse&, HttpRequest&, const Client&, const std::string& path);

// The cached client of a server after a probe, or a new one on its pooled
// connection. The lock is held throughout, dial included.
Result<Client> sftpClient(App& app, const std::string& id) {
  std::lock_guard lock(app.sftpMu);
  if (auto it = app.sftps.find(id); it != app.sftps.end()) {
    // A cached client is probed with a REALPATH of '.'. If the probe fails, the client is closed
    // and dropped so that a new one starts below.
    if (it->second->realPath(".")) return it->second;
    it->second->close();
    app.sftps.erase(it);
  }
  auto conn = app.clientFor(id, "");
  if (!conn) return std::unexpected(conn.error());
  auto c = startSftp(*conn->first);
  if (!c) return std::unexpected(c.error());
  // The cache entry is written only after a successful start, so a failed start leaves no entry.
  app.sftps[id] = *c;
  return *c;
}

void answer(HttpResponse& w, const Status& st) {
  if (!st) return fail(w, 400, st.error().message());
  writeJSON(w, okAnswer());
}

ByteSource bodyOf(HttpRequest& r) {
  // The source refers to the request, so it must not be used after the handler returns.
  return [&r](char* buf, size_t n) { return r.readSome(buf, n); };
}

void list(HttpResponse& w, HttpRequest&, const Client& c, const std::string& path) {
  auto l = listFolder(*c, path);
  if (!l) return fail(w, 400, l.error().message());
  writeJSON(w, codec::toJSON(*l));
}

void read(HttpResponse& w, HttpRequest&, const Client& c, const std::string& path) {
  auto body = readHead(c, path);
  if (!body) return fail(w, 400, body.error().message());
  w.setHeader("Content-Type", sniffContentType(*body));
  w.send(200, *body);
}

void write(HttpResponse& w, HttpRequest& r, const Client& c, const std::string& path) {
  // The target is created or truncated, so the request body replaces any existing content.
  answer(w, writeFile(c, path, bodyOf(r), kSftpWrite | kSftpCreate | kSftpTruncate));
}

void mkdir(HttpResponse& w, HttpRequest&, const Client& c, const std::string& path) {
  answer(w, makeDirs(*c, path));
}

void remove(HttpResponse& w, HttpRequest&, const Client& c, const std::string& path) {
  answer(w, removeTree(*c, path));
}

void rename(HttpResponse& w, HttpRequest& r, const Client& c, const std::string& path) {
  // The new name is the 'to' query value, passed as given without cleaning.
  answer(w, c->rename(path, r.query("to")));
}

void upload(HttpResponse& w, HttpRequest& r, const Client& c, const std::string& path) {
  auto boundary = multipartBoundary(r.header("Content-Type"));
  if (!boundary) return fail(w, 400, boundary.error().message());
  MultipartReader body(*boundary, bodyOf(r));
  auto n = uploadParts(c, path, body);
  if (!n) return fail(w, 400, n.error().message());
  writeJSON(w, json::object{{"uploaded", *n}});
}

void download(HttpResponse& w, HttpRequest&, const Client& c, const std::string& path) {
  auto f = SftpFile::open(c, path, kSftpRead);
  if (!f) return fail(w, 400, f.error().message());
  w.setHeader("Content-Disposition", "attachment; filename=" + quotedText(lastElement(path)));
  w.setHeader("Content-Type", "application/octet-stream");
  // Only a regular file's size is its length; devices and pipes say 0 or nothing.
  std::optional<uint64_t> length;
  // The stat is separate from the open and only decides the length. If the stat fails, the length
  // stays unset and the body runs until read() reports the end.
  if (auto a = c->stat(path); a && a->size && a->permissions && S_ISREG(*a->permissions))
    length = *a->size;
  if (length) w.setHeader("Content-Length", std::to_string(*length));
  // Headers are fixed once begin succeeds; if begin fails, the handler ends without a body.
  if (!w.begin(200)) return;
  uint64_t sent = 0;
  while (!length || sent < *length) {
    auto chunk = f->read();
    // After the headers are out, a read error can only end the stream early.
    if (!chunk || chunk->empty()) break;
    std::string_view bytes = *chunk;
    // With a known length, the body is cut to it so a file that grew after the stat still matches
    // Content-Length. For example, a 100-byte chunk with 70 bytes left sends 70.
    if (length) bytes = bytes.substr(0, *length - sent);
    if (!w.write(bytes)) break;
    sent += bytes.size();
  }
  (void)f->close();
  (void)w.finish();
}

// The key is the URL path after '/api/sftp/'; 'delete' is served by remove.
const std::map<std::string_view, Action> kActions = {
    {"list", list},     {"read", read},     {"write", write},   {"mkdir", mkdir},
    {"delete", remove}, {"rename", rename}, {"upload", upload}, {"download", download},
};
}  // namespace

void App::sftpH(HttpResponse& w, HttpRequest& r) {
  auto c = sftpClient(*this, r.query("host"));
  if (!c) return connErr(w, c.error());
  std::string_view name = r.path();
  // Strips the prefix by length only; a shorter path leaves an empty name that no action matches.
  name.remove_prefix(std::min(name.size(), std::string_view("/api/sftp/").size()));
  auto it = kActions.find(name);
  // The client is obtained before the name is looked up, so a connection error is reported ahead
  // of an unknown action.
  if (it == kActions.end()) return fail(w, 404, "unknown");
  it->second(w, r, *c, r.query("path"));
}

/*
 * Speaks SFTP version 3 over an SftpTransport. request() frames each packet as length, type, id
 * and payload, files a promise under the id in pending_, and sends under sendMu_. readLoop, on its
 * own thread, reads each reply and fulfils the promise with that id. failAll records the first
 * fatal error in dead_ and fails every waiting promise, after which any new request fails at once.
 * Path operations block on one future through call(), while SftpFile keeps a deque of futures to
 * pipeline reads or writes along its offset.
 */
#include "ssh/sftp_client.h"

#include <sys/stat.h>

#include "ssh/sftp_wire.h"

using namespace sftpwire;

namespace {
// Packet type numbers of SFTP version 3: requests are below 100, replies from 101 up.
enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
};

// Replies are at most a chunk plus headers; anything far larger means a broken stream.
constexpr uint32_t kMaxPacket = 4 * 1024 * 1024;

Error lost() {
  return Error("sftp: connection lost");
}
Error badReply(std::string_view what) {
  return Error(std::string(what) + ": sftp: malformed or unexpected reply");
}

// Loops because recv may return fewer bytes than asked. A zero return mid-packet means the stream
// ended and becomes the connection-lost error.
Status readExact(SftpTransport& t, char* buf, size_t n) {
  while (n > 0) {
    auto got = t.recv(buf, n);
    if (!got) return std::unexpected(got.error().wrap("sftp: "));
    if (*got == 0) return std::unexpected(lost());
    buf += *got;
    n -= *got;
  }
  return {};
}

Result<std::string> readPacket(SftpTransport& t) {
  char hdr[4];
  if (auto st = readExact(t, hdr, 4); !st) return std::unexpected(st.error());
  // The 4-byte prefix counts the bytes after itself, type byte included, so a valid packet holds
  // at least 1.
  uint32_t len = Parser(std::string_view(hdr, 4)).u32();
  if (len < 1 || len > kMaxPacket) return failure("sftp: bad packet length");
  std::string body;
  // Filled by the read below; zeroing a chunk first would only cost time.
  body.resize_and_overwrite(len, [](char*, size_t n) { return n; });
  if (auto st = readExact(t, body.data(), len); !st) return std::unexpected(st.error());
  return body;
}

// The OK of a status reply, or its error.
Status statusOf(const SftpClient::Reply& r, std::string_view what) {
  if (r.type != kStatus) return std::unexpected(badReply(what));
  Parser p(r.body);
  uint32_t code = p.u32();
  std::string_view msg = p.string();
  // A code of 0 counts as OK only if the body parsed; otherwise the reply is reported as
  // malformed.
  if (!p.ok() && code == 0) return std::unexpected(badReply(what));
  if (code == 0) return {};
  return std::unexpected(sftpError(what, code, msg));
}

bool isEof(const Status& st) {
  if (st) return false;
  const SftpStatus* s = st.error().find<SftpStatus>();
  // True only for an error whose chain carries the EOF status, which callers treat as a normal end
  // rather than a failure.
  return s && s->code == kSftpEof;
}

std::string pathPayload(const std::string& path) {
  std::string out;
  putString(out, path);
  return out;
}
}  // namespace

bool SftpAttrs::isDir() const {
  // permissions holds the whole mode, so the file-type bits are tested with the POSIX macros.
  // Without permissions, an entry is neither a directory nor a link.
  return permissions && S_ISDIR(*permissions);
}
bool SftpAttrs::isLink() const {
  return permissions && S_ISLNK(*permissions);
}

Error sftpError(std::string_view what, uint32_t code, std::string_view message) {
  std::string text;
  switch (code) {
    case kSftpEof:
      text = "end of file";
      break;
    case kSftpNoSuchFile:
      text = "file does not exist";
      break;
    case kSftpPermissionDenied:
      text = "permission denied";
      break;
    default:
      // Codes without fixed text use the server's message, or name the code when the message is
      // empty, as in 'failure (SFTP status 4)'.
      text = message.empty() ? "failure (SFTP status " + std::to_string(code) + ")"
                             : std::string(message);
  }
  // The code travels with the error as an SftpStatus, so isEof and callers can test it without
  // parsing the text.
  return Error::with(std::string(what) + ": " + text, SftpStatus{code});
}

SftpClient::SftpClient(std::unique_ptr<SftpTransport> t) : t_(std::move(t)) {}

SftpClient::~SftpClient() {
  close();
}

Result<std::shared_ptr<SftpClient>> SftpClient::start(std::unique_ptr<SftpTransport> transport) {
  std::shared_ptr<SftpClient> c(new SftpClient(std::move(transport)));
  std::string init;
  // INIT has no request id: a length of 5 (type byte plus the 4-byte version), the type, then
  // version 3.
  putU32(init, 5);
  init += char(kInit);
  putU32(init, 3);
  auto fail = [&](Error e) {
    c->t_->close();
    return std::unexpected(e.wrap("sftp start: "));
  };
  if (auto st = c->t_->send(init); !st) return fail(st.error());
  auto version = readPacket(*c->t_);
  if (!version) return fail(version.error());
  // readPacket guarantees at least one byte, so index 0 exists. Only the reply type is checked,
  // not the version the server offers.
  if (uint8_t((*version)[0]) != kVersion) return fail(Error("server did not answer with VERSION"));
  // The thread holds a raw pointer; the destructor's close() joins it before the object is freed.
  c->reader_ = std::thread([raw = c.get()] { raw->readLoop(); });
  return c;
}

void SftpClient::readLoop() {
  for (;;) {
    auto pkt = readPacket(*t_);
    // Any read error or malformed packet ends the loop and fails every pending request. Nothing
    // restarts the reader, so the client stays dead.
    if (!pkt) return failAll(pkt.error());
    if (pkt->size() < 5) return failAll(Error("sftp: short packet"));
    uint8_t type = uint8_t((*pkt)[0]);
    // Bytes 1 to 4 are the request id; the size check above keeps this substr in range.
    uint32_t id = Parser(std::string_view(*pkt).substr(1, 4)).u32();
    std::promise<Result<Reply>> p;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      // An unknown id means replies can no longer be matched to requests, so it is fatal rather
      // than skipped.
      if (it == pending_.end()) return failAll(Error("sftp: reply to no request"));
      p = std::move(it->second);
      pending_.erase(it);
    }
    // Dropping the type and id leaves exactly the body Reply describes.
    pkt->erase(0, 5);
    p.set_value(Reply{type, std::move(*pkt)});
  }
}

void SftpClient::failAll(const Error& e) {
  std::map<uint32_t, std::promise<Result<Reply>>> waiting;
  {
    std::lock_guard lock(mu_);
    // Only the first error is kept, so a later 'client closed' still reports the original cause.
    if (!dead_) dead_ = e;
    // Once swapped out under the lock, request() sees dead_ and refuses. The taken promises are
    // then completed without holding mu_.
    waiting.swap(pending_);
  }
  for (auto& [id, p] : waiting) p.set_value(std::unexpected(*dead_));
}

SftpClient::Pending SftpClient::request(uint8_t type, std::string_view payload) {
  std::promise<Result<Reply>> p;
  Pending f = p.get_future();
  uint32_t id;
  {
    std::lock_guard lock(mu_);
    if (dead_) {
      p.set_value(std::unexpected(*dead_));
      return f;
    }
    // Ids start at 1 and increase. The promise is registered before sending, so a fast reply
    // always finds it.
    id = nextId_++;
    pending_.emplace(id, std::move(p));
  }
  std::string pkt;
  pkt.reserve(9 + payload.size());
  // The length counts the type (1), the id (4) and the payload; a 10-byte payload gives 15.
  putU32(pkt, uint32_t(5 + payload.size()));
  pkt += char(type);
  putU32(pkt, id);
  pkt.append(payload);
  // sendMu_ keeps whole packets from interleaving when several threads send at once.
  std::lock_guard sendLock(sendMu_);
  if (auto st = t_->send(pkt); !st) {
    // The stream is broken: nothing sent later can be answered either.
    t_->close();
    // This request is already in pending_, so failAll fails its own future too.
    failAll(st.error().wrap("sftp: "));
  }
  return f;
}

void SftpClient::close() {
  std::call_once(closeOnce_, [&] {
    // Closing the transport first makes the reader's blocked recv return so the join can finish.
    // failAll then releases whatever was still waiting.
    t_->close();
    if (reader_.joinable()) reader_.join();
    failAll(Error("sftp: client closed"));
  });
}

bool SftpClient::dead() const {
  std::lock_guard lock(mu_);
  return dead_.has_value();
}

Result<SftpClient::Reply> SftpClient::call(uint8_t type, std::string_view payload) {
  // Blocks the calling thread until the reader answers or the client dies.
  return request(type, payload).get();
}

Status SftpClient::simple(uint8_t type, std::string_view payload, std::string_view what) {
  auto r = call(type, payload);
  if (!r) return std::unexpected(r.error());
  return statusOf(*r, what);
}

Result<std::string> SftpClient::realPath(const std::string& path) {
  std::string what = "realpath " + path;
  auto r = call(kRealpath, pathPayload(path));
  if (!r) return std::unexpected(r.error());
  if (r->type != kName) return std::unexpected(statusOf(*r, what).error());
  Parser p(r->body);
  uint32_t count = p.u32();
  std::string_view name = p.string();
  // Only the first name of the reply is used; a count of 0 is malformed.
  if (!p.ok() || count < 1) return std::unexpected(badReply(what));
  return std::string(name);
}

Result<SftpAttrs> SftpClient::attrsOf(uint8_t type, const std::string& path,
                                      std::string_view what) {
  auto r = call(type, pathPayload(path));
  if (!r) return std::unexpected(r.error());
  if (r->type != kAttrs) return std::unexpected(statusOf(*r, what).error());
  Parser p(r->body);
  SftpAttrs a = p.attrs();
  if (!p.ok()) return std::unexpected(badReply(what));
  return a;
}

Result<SftpAttrs> SftpClient::stat(const std::string& path) {
  return attrsOf(kStat, path, "stat " + path);
}

Result<SftpAttrs> SftpClient::lstat(const std::string& path) {
  return attrsOf(kLstat, path, "lstat " + path);
}

Result<std::vector<SftpEntry>> SftpClient::readDir(const std::string& path) {
  std::string what = "open " + path;
  auto h = call(kOpendir, pathPayload(path));
  if (!h) return std::unexpected(h.error());
  if (h->type != kHandle) return std::unexpected(statusOf(*h, what).error());
  Parser hp(h->body);
  // The handle is an opaque string from the server, sent back unchanged in every READDIR and in
  // the final CLOSE.
  std::string handle(hp.string());
  if (!hp.ok()) return std::unexpected(badReply(what));

  std::vector<SftpEntry> out;
  Status result;
  for (;;) {
    // Handles are encoded like paths, as one length-prefixed string.
    auto r = call(kReaddir, pathPayload(handle));
    if (!r) {
      result = std::unexpected(r.error());
      break;
    }
    if (r->type == kStatus) {
      auto st = statusOf(*r, "readdir " + path);
      // EOF ends the listing normally, and any other error status is kept. An OK status, which
      // carries no entries, is reported as malformed.
      if (!isEof(st)) result = st ? Status(std::unexpected(badReply("readdir " + path))) : st;
      break;
    }
    if (r->type != kName) {
      result = std::unexpected(badReply("readdir " + path));
      break;
    }
    Parser p(r->body);
    // Each entry is a name, a long name and attributes. The loop stops at the first parse failure,
    // which is reported below.
    for (uint32_t n = p.u32(); n > 0 && p.ok(); --n) {
      SftpEntry e;
      e.name = p.string();
      p.string();  // the long listing line, not used
      e.attrs = p.attrs();
      if (p.ok() && e.name != "." && e.name != "..") out.push_back(std::move(e));
    }
    if (!p.ok()) {
      result = std::unexpected(badReply("readdir " + path));
      break;
    }
  }
  // The handle is closed even when the listing failed; a listing error takes precedence over a
  // close error.
  auto closed = closeHandle(handle, "close " + path);
  if (!result) return std::unexpected(result.error());
  if (!closed) return std::unexpected(closed.error());
  return out;
}

Status SftpClient::mkdir(const std::string& path) {
  std::string payload = pathPayload(path);
  // An attribute flags word of 0 sends no attributes.
  putU32(payload, 0);  // no attributes: the server's default mode
  return simple(kMkdir, payload, "mkdir " + path);
}

Status SftpClient::rmdir(const std::string& path) {
  return simple(kRmdir, pathPayload(path), "rmdir " + path);
}

Status SftpClient::remove(const std::string& path) {
  return simple(kRemove, pathPayload(path), "remove " + path);
}

Status SftpClient::rename(const std::string& from, const std::string& to) {
  std::string payload = pathPayload(from);
  putString(payload, to);
  return simple(kRename, payload, "rename " + from + " " + to);
}

Result<std::string> SftpClient::open(const std::string& path, uint32_t flags) {
  std::string what = "open " + path;
  std::string payload = pathPayload(path);
  putU32(payload, flags);
  putU32(payload, 0);  // no attributes
  auto r = call(kOpen, payload);
  if (!r) return std::unexpected(r.error());
  if (r->type != kHandle) return std::unexpected(statusOf(*r, what).error());
  Parser p(r->body);
  std::string handle(p.string());
  if (!p.ok()) return std::unexpected(badReply(what));
  return handle;
}

Status SftpClient::closeHandle(const std::string& handle, std::string_view what) {
  return simple(kClose, pathPayload(handle), what);
}

// ---- SftpFile

SftpFile::SftpFile(std::shared_ptr<SftpClient> c, std::string path, std::string handle)
    : c_(std::move(c)), path_(std::move(path)), handle_(std::move(handle)) {}

SftpFile::SftpFile(SftpFile&& o) noexcept
    : c_(std::move(o.c_)),
      path_(std::move(o.path_)),
      handle_(std::move(o.handle_)),
      open_(std::exchange(o.open_, false)),
      offset_(o.offset_),
      eof_(o.eof_),
      writing_(o.writing_),
      failed_(std::move(o.failed_)),
      inflight_(std::move(o.inflight_)) {}

SftpFile::~SftpFile() {
  if (open_) (void)c_->closeHandle(handle_, "close " + path_);
}

Result<SftpFile> SftpFile::open(std::shared_ptr<SftpClient> c, const std::string& path,
                                uint32_t flags) {
  auto h = c->open(path, flags);
  if (!h) return std::unexpected(h.error());
  return SftpFile(std::move(c), path, std::move(*h));
}

void SftpFile::fillReads() {
  // Tops the window up to kWindow reads of kChunk bytes each, advancing offset_ by whole chunks.
  // Starting from 0, the window covers bytes 0 to 2 MiB.
  while (!eof_ && inflight_.size() < SftpClient::kWindow) {
    std::string payload;
    putString(payload, handle_);
    putU64(payload, offset_);
    putU32(payload, SftpClient::kChunk);
    inflight_.push_back({offset_, SftpClient::kChunk, c_->request(kRead, payload)});
    offset_ += SftpClient::kChunk;
  }
}

Result<std::string> SftpFile::read() {
  // After any failure, every later read repeats the same error.
  if (failed_) return std::unexpected(*failed_);
  fillReads();
  if (inflight_.empty()) return std::string();
  // Replies are consumed in request order, which keeps the returned bytes in file order.
  Inflight head = std::move(inflight_.front());
  inflight_.pop_front();
  std::string what = "read " + path_;
  auto r = head.reply.get();
  if (!r) {
    failed_ = r.error();
    return std::unexpected(r.error());
  }
  if (r->type == kData) {
    Parser p(r->body);
    std::string data(p.string());
    if (!p.ok()) {
      failed_ = badReply(what);
      return std::unexpected(*failed_);
    }
    // An empty DATA is taken as the end of the file.
    if (data.empty()) {
      eof_ = true;
    } else if (data.size() < head.length) {
      // A short read: ask for the rest before anything further so bytes stay in order.
      std::string payload;
      putString(payload, handle_);
      // For example, a 65536-byte read at offset 0 answered with 40000 bytes queues a read of
      // 25536 bytes at 40000 at the front.
      putU64(payload, head.offset + data.size());
      putU32(payload, head.length - uint32_t(data.size()));
      inflight_.push_front({head.offset + data.size(), head.length - uint32_t(data.size()),
                            c_->request(kRead, payload)});
    }
    if (eof_) inflight_.clear();
    return data;
  }
  auto st = statusOf(*r, what);
  if (!isEof(st)) {
    // An OK status in place of DATA is malformed.
    failed_ = st ? badReply(what) : st.error();
    return std::unexpected(*failed_);
  }
  // Reads past the end answer EOF too; nobody waits for them.
  eof_ = true;
  inflight_.clear();
  return std::string();
}

Status SftpFile::settleWrite(Inflight& w) {
  auto r = w.reply.get();
  Status st = r ? statusOf(*r, "write " + path_) : Status(std::unexpected(r.error()));
  // A transport error and a refused write both land in failed_, which keeps the first.
  if (!st && !failed_) failed_ = st.error();
  return st;
}

Status SftpFile::write(std::string_view bytes) {
  writing_ = true;
  while (!bytes.empty()) {
    if (failed_) return std::unexpected(*failed_);
    // Waits on the oldest write only when kWindow writes are unanswered, so at most 32 chunks are
    // in flight.
    while (inflight_.size() >= SftpClient::kWindow) {
      Inflight w = std::move(inflight_.front());
      inflight_.pop_front();
      if (auto st = settleWrite(w); !st) return st;
    }
    // Longer input is split into several requests; 100000 bytes go out as 65536 then 34464.
    std::string_view chunk = bytes.substr(0, SftpClient::kChunk);
    bytes.remove_prefix(chunk.size());
    std::string payload;
    payload.reserve(handle_.size() + chunk.size() + 16);
    putString(payload, handle_);
    putU64(payload, offset_);
    putString(payload, chunk);
    inflight_.push_back({offset_, uint32_t(chunk.size()), c_->request(kWrite, payload)});
    offset_ += chunk.size();
  }
  // An empty write skips the loop, yet still reports an earlier failure here.
  return failed_ ? Status(std::unexpected(*failed_)) : Status();
}

Status SftpFile::close() {
  // A second close returns the first recorded failure, or OK.
  if (!open_) return failed_ ? Status(std::unexpected(*failed_)) : Status();
  // Outstanding reads are simply not waited for; writes must all be answered.
  while (writing_ && !inflight_.empty()) {
    Inflight w = std::move(inflight_.front());
    inflight_.pop_front();
    (void)settleWrite(w);
  }
  inflight_.clear();
  open_ = false;
  // The handle is closed even after a failed write, but the write failure is the one returned.
  auto st = c_->closeHandle(handle_, "close " + path_);
  if (failed_) return std::unexpected(*failed_);
  return st;
}

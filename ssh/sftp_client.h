#pragma once
// An SFTP version 3 client over any byte stream: an SSH "sftp" subsystem
// channel in the program, a pipe to a local sftp-server in tests. One reader
// thread matches replies to requests by id, so many requests from many threads
// are in flight at once and file transfers keep a window of reads or writes
// outstanding instead of waiting one round trip per chunk.
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"

// The byte stream under the client. send() and recv() are each called from one
// thread at a time; close() must make a blocked recv() return.
class SftpTransport {
 public:
  virtual ~SftpTransport() = default;
  virtual Status send(std::string_view bytes) = 0;
  // Up to n bytes; 0 once the stream has ended.
  virtual Result<size_t> recv(char* buf, size_t n) = 0;
  virtual void close() = 0;
};

// File attributes as the server sent them; absent fields stay empty.
struct SftpAttrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid, gid;
  std::optional<uint32_t> permissions;  // the full POSIX mode, type bits included
  std::optional<uint32_t> atime, mtime;

  bool isDir() const;
  bool isLink() const;
};

struct SftpEntry {
  std::string name;
  SftpAttrs attrs;
};

// Open flags of the protocol.
enum SftpOpen : uint32_t {
  kSftpRead = 0x01,
  kSftpWrite = 0x02,
  kSftpAppend = 0x04,
  kSftpCreate = 0x08,
  kSftpTruncate = 0x10,
  kSftpExclusive = 0x20,
};

// A status other than OK from the server, found in an error's chain.
struct SftpStatus {
  uint32_t code = 0;
};
constexpr uint32_t kSftpEof = 1;
constexpr uint32_t kSftpNoSuchFile = 2;
constexpr uint32_t kSftpPermissionDenied = 3;

class SftpClient : public std::enable_shared_from_this<SftpClient> {
 public:
  // One reply: its packet type and the bytes after the request id.
  struct Reply {
    uint8_t type = 0;
    std::string body;
  };
  using Pending = std::future<Result<Reply>>;

  // Chunk size of reads and writes; OpenSSH closes the channel on far larger ones.
  static constexpr uint32_t kChunk = 64 * 1024;
  // Chunks kept in flight by a transfer.
  static constexpr size_t kWindow = 32;

  // Sends INIT, waits for VERSION and starts the reader thread.
  static Result<std::shared_ptr<SftpClient>> start(std::unique_ptr<SftpTransport> transport);
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  Result<std::string> realPath(const std::string& path);
  Result<SftpAttrs> stat(const std::string& path);
  Result<SftpAttrs> lstat(const std::string& path);
  // Every entry of a folder but "." and "..", in the order the server sent them,
  // with each entry's own attributes (links not followed).
  Result<std::vector<SftpEntry>> readDir(const std::string& path);
  Status mkdir(const std::string& path);
  Status rmdir(const std::string& path);
  Status remove(const std::string& path);
  Status rename(const std::string& from, const std::string& to);

  // An open file's handle; the caller closes it with closeHandle.
  Result<std::string> open(const std::string& path, uint32_t flags);
  Status closeHandle(const std::string& handle, std::string_view what);

  // Sends one request (type, then payload after the id) and returns at once.
  Pending request(uint8_t type, std::string_view payload);
  // Ends the stream; every waiting and later request fails. Idempotent.
  void close();
  bool dead() const;

 private:
  explicit SftpClient(std::unique_ptr<SftpTransport> t);
  void readLoop();
  void failAll(const Error& e);
  Status simple(uint8_t type, std::string_view payload, std::string_view what);
  Result<Reply> call(uint8_t type, std::string_view payload);
  Result<SftpAttrs> attrsOf(uint8_t type, const std::string& path, std::string_view what);

  std::unique_ptr<SftpTransport> t_;
  std::mutex sendMu_;
  mutable std::mutex mu_;
  uint32_t nextId_ = 1;
  std::map<uint32_t, std::promise<Result<Reply>>> pending_;
  std::optional<Error> dead_;
  std::once_flag closeOnce_;
  std::thread reader_;
};

// An open remote file, closed on every way out; close() reports the close.
class SftpFile {
 public:
  static Result<SftpFile> open(std::shared_ptr<SftpClient> c, const std::string& path,
                               uint32_t flags);
  SftpFile(SftpFile&& o) noexcept;
  SftpFile& operator=(SftpFile&&) = delete;
  ~SftpFile();

  // The next bytes from the current offset, a window of reads ahead; empty at
  // the end of the file.
  Result<std::string> read();
  // Appends at the current offset; returns once the write is in flight, waiting
  // only while a window of writes is unanswered. The first refused write fails
  // this and every later call.
  Status write(std::string_view bytes);
  // Waits for every write in flight, then closes the handle.
  Status close();

 private:
  SftpFile(std::shared_ptr<SftpClient> c, std::string path, std::string handle);
  struct Inflight {
    uint64_t offset;
    uint32_t length;
    SftpClient::Pending reply;
  };
  void fillReads();
  Status settleWrite(Inflight& w);

  std::shared_ptr<SftpClient> c_;
  std::string path_, handle_;
  bool open_ = true;
  uint64_t offset_ = 0;  // next byte to request (reads) or to send (writes)
  bool eof_ = false;
  bool writing_ = false;
  std::optional<Error> failed_;
  std::deque<Inflight> inflight_;
};

// The error text of a status reply for an operation on a path.
Error sftpError(std::string_view what, uint32_t code, std::string_view message);

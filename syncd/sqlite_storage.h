#pragma once
// The default storage: one SQLite file in WAL mode, shared by a small pool of
// connections (one per thread at a time), each with a busy timeout so that
// writers queue instead of failing.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "syncd/storage.h"

namespace syncd {

class SqliteStorage final : public Storage {
 public:
  // Opens or creates the database file and its tables.
  static Result<std::unique_ptr<SqliteStorage>> Open(const std::string& path);
  ~SqliteStorage() override;

  Result<bool> createAccount(std::string_view email, std::string_view authSalt,
                             std::string_view authDigest, std::string_view tokenDigest,
                             int64_t nowMs) override;
  Result<std::optional<Account>> findAccount(std::string_view email) override;
  Status addSession(int64_t account, std::string_view tokenDigest, int64_t nowMs,
                    int64_t staleBeforeMs) override;
  Result<std::optional<int64_t>> sessionAccount(std::string_view tokenDigest, int64_t nowMs,
                                                int64_t staleBeforeMs) override;
  Result<bool> endSession(std::string_view tokenDigest) override;
  Result<Vault> vault(int64_t account) override;
  Result<PutOutcome> putVault(int64_t account, int64_t base, std::string_view blob,
                              std::string_view device, int64_t nowMs) override;

  class Conn;

 private:
  class Lease;
  explicit SqliteStorage(std::string path);
  Result<Lease> lease();
  void giveBack(std::unique_ptr<Conn> c);

  std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace syncd

#pragma once
// What the sync service keeps, behind one interface so that another database
// can take SQLite's place without touching the protocol code. Every method is
// safe to call from several threads at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace syncd {

struct Account {
  int64_t id = 0;
  std::string email;
  std::string authSalt, authDigest;  // the authentication key only as a salted digest
};

struct Vault {
  int64_t version = 0;  // 0 and an empty blob until the first upload
  std::string blob;
  std::string device;  // as the uploading client named itself
  int64_t updatedAt = 0;
};

// Outcome of a conditional upload.
struct PutOutcome {
  bool stored = false;  // false: the base version was stale and nothing changed
  int64_t version = 0;  // the vault's version after the call
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Creates the account, its empty vault and its first session in one step.
  // Answers false, changing nothing, when the address already has an account.
  virtual Result<bool> createAccount(std::string_view email, std::string_view authSalt,
                                     std::string_view authDigest, std::string_view tokenDigest,
                                     int64_t nowMs) = 0;

  virtual Result<std::optional<Account>> findAccount(std::string_view email) = 0;

  // Starts a session for the account; sessions idle since before staleBeforeMs
  // are removed on the way.
  virtual Status addSession(int64_t account, std::string_view tokenDigest, int64_t nowMs,
                            int64_t staleBeforeMs) = 0;

  // The account of a session last used at or after staleBeforeMs, marking it
  // used now; nothing for an unknown session or one idle for longer (which is
  // removed).
  virtual Result<std::optional<int64_t>> sessionAccount(std::string_view tokenDigest, int64_t nowMs,
                                                        int64_t staleBeforeMs) = 0;

  // Ends a session; answers whether there was one.
  virtual Result<bool> endSession(std::string_view tokenDigest) = 0;

  virtual Result<Vault> vault(int64_t account) = 0;

  // Stores the blob as the next version when the current version is base;
  // otherwise changes nothing. Two racing calls with one base never both store.
  virtual Result<PutOutcome> putVault(int64_t account, int64_t base, std::string_view blob,
                                      std::string_view device, int64_t nowMs) = 0;
};

}  // namespace syncd

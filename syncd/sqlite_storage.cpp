#include "syncd/sqlite_storage.h"

#include <sqlite3.h>

#include <unordered_map>
#include <utility>

namespace syncd {
namespace {

// Set on each connection: a statement blocked by another connection's lock retries for up to 10
// seconds before failing as busy.
constexpr int kBusyTimeoutMs = 10'000;
// A session's last use is written at most this often, so that reading a vault
// does not cost a write each time.
constexpr int64_t kTouchEveryMs = 60'000;
// Must equal the user_version the schema script sets; Open refuses a higher stored number and
// creates the tables when it reads 0.
constexpr int kSchemaVersion = 1;

// Sessions are keyed by token digest and vaults by account id, one vault row per account; deleting
// an account removes both through ON DELETE CASCADE, which needs foreign_keys turned on in each
// connection.
constexpr const char* kSchema = R"sql(
CREATE TABLE accounts(
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  auth_salt BLOB NOT NULL,
  auth_digest BLOB NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE sessions(
  digest BLOB PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  last_used INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX sessions_last_used ON sessions(last_used);
CREATE TABLE vaults(
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  blob TEXT NOT NULL,
  device TEXT NOT NULL,
  updated_at INTEGER NOT NULL);
PRAGMA user_version = 1;
)sql";

}  // namespace

// One prepared statement in use: bound left to right, reset when it goes.
class Query {
 public:
  // The statement belongs to the Conn's cache; the Query only borrows it.
  Query(SqliteStorage::Conn& c, sqlite3_stmt* s) : c_(&c), s_(s) {}
  // The moved-from Query's null statement keeps its destructor from resetting a statement still in
  // use.
  Query(Query&& o) noexcept : c_(o.c_), s_(std::exchange(o.s_, nullptr)), n_(o.n_) {}
  Query(const Query&) = delete;
  ~Query() {
    if (s_) {
      // Resetting rewinds the cached statement, and clearing drops the pointers to caller-owned
      // text, so the next use of the same SQL starts clean.
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }

  // Text and blobs are bound without a copy: they must outlive the query.
  Query& integer(int64_t v) {
    // SQLite numbers parameters from 1, so the pre-increment makes the first bind number 1.
    sqlite3_bind_int64(s_, ++n_, v);
    return *this;
  }
  Query& text(std::string_view v) {
    sqlite3_bind_text(s_, ++n_, v.data(), int(v.size()), SQLITE_STATIC);
    return *this;
  }
  Query& blob(std::string_view v) {
    sqlite3_bind_blob(s_, ++n_, v.data(), int(v.size()), SQLITE_STATIC);
    return *this;
  }

  // True for a row, false when there are no more.
  Result<bool> step();
  int64_t integerAt(int col) const { return sqlite3_column_int64(s_, col); }
  // A NULL or zero-length column yields an empty string, since sqlite3_column_blob returns null
  // for both.
  std::string bytesAt(int col) const {
    const void* p = sqlite3_column_blob(s_, col);
    return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(s_, col))
             : std::string();
  }

 private:
  SqliteStorage::Conn* c_;
  sqlite3_stmt* s_;
  int n_ = 0;
};

class SqliteStorage::Conn {
 public:
  // NOMUTEX turns off SQLite's locking on this handle, so a Conn must be used by one thread at a
  // time, which leasing provides.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path) {
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The Conn is made even on failure, so error() can read the handle's message and the
    // destructor closes whatever handle SQLite returned; a null handle reads as out of memory.
    std::unique_ptr<Conn> c(new Conn(db));
    if (rc != SQLITE_OK) return failure(c->error("open " + path + ": "));
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // FULL: an upload that was answered survives a power cut, not only a crash.
    if (auto s = c->exec("PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;"); !s)
      return std::unexpected(s.error());
    return c;
  }
  ~Conn() {
    // Every cached statement is finalized before the close.
    for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }

  Error error(const std::string& prefix) const {
    return Error("sqlite: " + prefix + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
  }

  Status exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return failure(error(""));
    return {};
  }

  // Statements are prepared once per connection, keyed by their literal text.
  Result<Query> query(const char* sql) {
    // operator[] inserts an empty entry that the prepare fills. The key is the pointer, so equal
    // text at two addresses is prepared twice.
    auto& s = stmts_[sql];
    if (!s &&
        sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      // A failed prepare leaves no empty entry behind, so the next call tries again.
      stmts_.erase(sql);
      return failure(error(""));
    }
    return Query(*this, s);
  }

  // Runs fn inside one write transaction; any failure rolls it back.
  template <class F>
  auto transaction(F&& fn) -> decltype(fn()) {
    // IMMEDIATE takes the write lock at the start, so a competing writer waits at BEGIN under the
    // busy timeout rather than failing midway.
    if (auto s = exec("BEGIN IMMEDIATE"); !s) return std::unexpected(s.error());
    auto r = fn();
    if (r) {
      if (auto s = exec("COMMIT"); !s) r = std::unexpected(s.error());
    }
    // Rolls back when fn or COMMIT failed, or when a transaction is still open; a failing
    // ROLLBACK, as when SQLite has already ended the transaction, is ignored.
    if (!r || !sqlite3_get_autocommit(db_)) (void)exec("ROLLBACK");
    return r;
  }

  int userVersion() {
    auto q = query("PRAGMA user_version");
    // -1 for any failure to prepare or read, which Open reports as an unreadable file.
    if (!q || !q->step().value_or(false)) return -1;
    return int(q->integerAt(0));
  }

  sqlite3* db() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  // Keyed by the address of the SQL literal, not its text.
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
};

// Any other code, SQLITE_BUSY after the timeout included, becomes an error carrying the
// connection's message.
Result<bool> Query::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return failure(c_->error(""));
}

// A pooled connection, handed back when the lease ends.
class SqliteStorage::Lease {
 public:
  Lease(SqliteStorage* owner, std::unique_ptr<Conn> c) : owner_(owner), c_(std::move(c)) {}
  Lease(Lease&&) = default;
  ~Lease() {
    // A moved-from Lease holds no connection and gives nothing back.
    if (c_) owner_->giveBack(std::move(c_));
  }
  Conn* operator->() const { return c_.get(); }
  Conn& operator*() const { return *c_; }

 private:
  SqliteStorage* owner_;
  std::unique_ptr<Conn> c_;
};

Result<std::unique_ptr<SqliteStorage>> SqliteStorage::Open(const std::string& path) {
  auto c = Conn::Open(path);
  if (!c) return std::unexpected(c.error());
  // WAL mode is kept in the database file, so setting it once here covers connections that lease
  // opens later.
  if (auto s = (*c)->exec("PRAGMA journal_mode=WAL"); !s) return std::unexpected(s.error());
  int version = (*c)->userVersion();
  if (version < 0) return failure((*c)->error("read " + path + ": "));
  if (version > kSchemaVersion)
    return failure(path + " was written by a newer nimbrel-syncd (schema " +
                   std::to_string(version) + ")");
  if (version == 0) {
    // One transaction: a failure part-way leaves user_version at 0 and no tables, so the next Open
    // starts over.
    auto made = (*c)->transaction([&]() -> Status { return (*c)->exec(kSchema); });
    if (!made) return std::unexpected(made.error().wrap("create tables in " + path + ": "));
  }
  std::unique_ptr<SqliteStorage> s(new SqliteStorage(path));
  // The connection that checked the file becomes the pool's first idle member.
  s->idle_.push_back(std::move(*c));
  return s;
}

SqliteStorage::SqliteStorage(std::string path) : path_(std::move(path)) {}
SqliteStorage::~SqliteStorage() = default;

Result<SqliteStorage::Lease> SqliteStorage::lease() {
  {
    // The lock covers only taking from the idle list; a new connection is opened outside it.
    // Nothing bounds the pool: it keeps as many connections as were ever leased at once.
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
  }
  auto c = Conn::Open(path_);
  if (!c) return std::unexpected(c.error());
  return Lease(this, std::move(*c));
}

void SqliteStorage::giveBack(std::unique_ptr<Conn> c) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(c));
}

Result<bool> SqliteStorage::createAccount(std::string_view email, std::string_view authSalt,
                                          std::string_view authDigest, std::string_view tokenDigest,
                                          int64_t nowMs) {
  auto c = lease();
  if (!c) return std::unexpected(c.error());
  return (*c)->transaction([&]() -> Result<bool> {
    // With DO NOTHING, RETURNING yields no row when the address exists; that returns false, and
    // the transaction commits with nothing written.
    auto ins = (*c)->query(
        "INSERT INTO accounts(email, auth_salt, auth_digest, created_at) VALUES(?, ?, ?, ?) "
        "ON CONFLICT(email) DO NOTHING RETURNING id");
    if (!ins) return std::unexpected(ins.error());
    ins->text(email).blob(authSalt).blob(authDigest).integer(nowMs);
    auto row = ins->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    int64_t id = ins->integerAt(0);
    // Stepped to its end so the statement has finished before the next one runs.
    if (auto done = ins->step(); !done) return std::unexpected(done.error());

    auto vault = (*c)->query(
        "INSERT INTO vaults(account_id, version, blob, device, updated_at) VALUES(?, 0, '', '', "
        "0)");
    if (!vault) return std::unexpected(vault.error());
    if (auto s = vault->integer(id).step(); !s) return std::unexpected(s.error());

    auto session = (*c)->query(
        "INSERT INTO sessions(digest, account_id, created_at, last_used) VALUES(?, ?, ?, ?)");
    if (!session) return std::unexpected(session.error());
    // Account, vault row and first session are written in one transaction, so either all three
    // exist or none does.
    if (auto s = session->blob(tokenDigest).integer(id).integer(nowMs).integer(nowMs).step(); !s)
      return std::unexpected(s.error());
    return true;
  });
}

Result<std::optional<Account>> SqliteStorage::findAccount(std::string_view email) {
  auto c = lease();
  if (!c) return std::unexpected(c.error());
  auto q = (*c)->query("SELECT id, auth_salt, auth_digest FROM accounts WHERE email = ?");
  if (!q) return std::unexpected(q.error());
  auto row = q->text(email).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  // The e-mail is the one asked for, not read back; the lookup matches the text exactly.
  return Account{q->integerAt(0), std::string(email), q->bytesAt(1), q->bytesAt(2)};
}

Status SqliteStorage::addSession(int64_t account, std::string_view tokenDigest, int64_t nowMs,
                                 int64_t staleBeforeMs) {
  auto c = lease();
  if (!c) return std::unexpected(c.error());
  // Each new session first clears every account's stale sessions; the delete and the insert are
  // separate statements, not one transaction.
  auto stale = (*c)->query("DELETE FROM sessions WHERE last_used < ?");
  if (!stale) return std::unexpected(stale.error());
  if (auto s = stale->integer(staleBeforeMs).step(); !s) return std::unexpected(s.error());
  auto q = (*c)->query(
      "INSERT INTO sessions(digest, account_id, created_at, last_used) VALUES(?, ?, ?, ?)");
  if (!q) return std::unexpected(q.error());
  if (auto s = q->blob(tokenDigest).integer(account).integer(nowMs).integer(nowMs).step(); !s)
    return std::unexpected(s.error());
  return {};
}

Result<std::optional<int64_t>> SqliteStorage::sessionAccount(std::string_view tokenDigest,
                                                             int64_t nowMs, int64_t staleBeforeMs) {
  auto c = lease();
  if (!c) return std::unexpected(c.error());
  int64_t account = 0, lastUsed = 0;
  {
    // The scope resets the SELECT before the same connection writes.
    auto q = (*c)->query("SELECT account_id, last_used FROM sessions WHERE digest = ?");
    if (!q) return std::unexpected(q.error());
    auto row = q->blob(tokenDigest).step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    account = q->integerAt(0);
    lastUsed = q->integerAt(1);
  }
  // Past the idle limit the session is deleted and reported absent, the same as an unknown token.
  if (lastUsed < staleBeforeMs) {
    auto del = (*c)->query("DELETE FROM sessions WHERE digest = ?");
    if (!del) return std::unexpected(del.error());
    if (auto s = del->blob(tokenDigest).step(); !s) return std::unexpected(s.error());
    return std::nullopt;
  }
  // last_used moves only once it is 60 s old: used at 0 and again at 30000, it stays 0; used at
  // 61000, it becomes 61000. Idle expiry can thus come up to a minute before idleness since the
  // true last use.
  if (nowMs - lastUsed >= kTouchEveryMs) {
    auto touch = (*c)->query("UPDATE sessions SET last_used = ? WHERE digest = ?");
    if (!touch) return std::unexpected(touch.error());
    if (auto s = touch->integer(nowMs).blob(tokenDigest).step(); !s)
      return std::unexpected(s.error());
  }
  return account;
}

Result<bool> SqliteStorage::endSession(std::string_view tokenDigest) {
  auto c = lease();
  if (!c) return std::unexpected(c.error());
  auto q = (*c)->query("DELETE FROM sessions WHERE digest = ?");
  if (!q) return std::unexpected(q.error());
  if (auto s = q->blob(tokenDigest).step(); !s) return std::unexpected(s.error());
  // sqlite3_changes counts the last statement on this connection, and the lease keeps other
  // threads off it, so 0 means no session had this digest.
  return sqlite3_changes((*c)->db()) > 0;
}

namespace {

Result<Vault> readVault(SqliteStorage::Conn& c, int64_t account) {
  auto q = c.query("SELECT version, blob, device, updated_at FROM vaults WHERE account_id = ?");
  if (!q) return std::unexpected(q.error());
  auto row = q->integer(account).step();
  if (!row) return std::unexpected(row.error());
  // An account with no vault row reads as a default Vault.
  if (!*row) return Vault{};
  return Vault{q->integerAt(0), q->bytesAt(1), q->bytesAt(2), q->integerAt(3)};
}

}  // namespace

Result<Vault> SqliteStorage::vault(int64_t account) {
  auto c = lease();
  if (!c) return std::unexpected(c.error());
  return readVault(**c, account);
}

Result<PutOutcome> SqliteStorage::putVault(int64_t account, int64_t base, std::string_view blob,
                                           std::string_view device, int64_t nowMs) {
  auto c = lease();
  if (!c) return std::unexpected(c.error());
  {
    // One statement is one transaction: the version test and the write cannot
    // be split by another upload.
    auto q = (*c)->query(
        "UPDATE vaults SET version = version + 1, blob = ?, device = ?, updated_at = ? "
        "WHERE account_id = ? AND version = ? RETURNING version");
    if (!q) return std::unexpected(q.error());
    auto row = q->text(blob).text(device).integer(nowMs).integer(account).integer(base).step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      PutOutcome out{true, q->integerAt(0)};
      // Stepped to its end so the update completes before the statement is reset.
      if (auto done = q->step(); !done) return std::unexpected(done.error());
      return out;
    }
  }
  // The current version is read in a separate statement, so an upload landing in between can make
  // it newer than the version that refused this one.
  auto current = readVault(**c, account);
  if (!current) return std::unexpected(current.error());
  return PutOutcome{false, current->version};
}

}  // namespace syncd

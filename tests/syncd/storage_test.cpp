// The SQLite storage and the failure limiter on their own, with times chosen
// by the test.
#include <fstream>
#include <iterator>

#include "syncd/rate_limiter.h"
#include "syncd/sqlite_storage.h"
#include "tests/syncd/syncd_fixture.h"

namespace {

using syncd::SqliteStorage;

class Storage : public ::testing::Test {
 protected:
  // Each test opens a fresh sync.db in its own folder.
  void SetUp() override {
    auto s = SqliteStorage::Open(path());
    ASSERT_TRUE(s) << s.error().message();
    storage_ = std::move(*s);
  }
  std::string path() const { return dir_.path() + "/sync.db"; }

  // Creates the account with a fixed salt and digest and a first session at now, then looks it up.
  // It returns the id, or -1 when either step fails.
  int64_t account(std::string_view email, std::string_view token, int64_t now) {
    auto made = storage_->createAccount(email, "salt", "digest", token, now);
    EXPECT_TRUE(made && *made);
    auto found = storage_->findAccount(email);
    EXPECT_TRUE(found && *found);
    return found && *found ? (*found)->id : -1;
  }
  // Returns the session's account, or nullopt for a token that is unknown or idle. A storage error
  // fails the test.
  std::optional<int64_t> session(std::string_view token, int64_t now, int64_t staleBefore) {
    auto s = storage_->sessionAccount(token, now, staleBefore);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : std::nullopt;
  }

  TempDir dir_;
  std::unique_ptr<SqliteStorage> storage_;
};

constexpr int64_t kMinute = 60'000;

TEST_F(Storage, SessionsExpireAfterIdlingAndUseKeepsThemAlive) {
  const int64_t t0 = 1'000 * kMinute;
  int64_t ann = account("ann@example.org", "token-a", t0);

  // Each use moves the session's idle start: t0+2, then t0+3.
  EXPECT_EQ(session("token-a", t0 + 2 * kMinute, t0), ann);
  EXPECT_EQ(session("token-a", t0 + 3 * kMinute, t0 + kMinute), ann);
  // The last use was t0 + 3 min, one below staleBefore. A session whose last use is before
  // staleBefore is idle.
  EXPECT_EQ(session("token-a", t0 + 4 * kMinute, t0 + 3 * kMinute + 1), std::nullopt);
  // Once found idle it is gone for good, however lenient the next look.
  EXPECT_EQ(session("token-a", t0 + 4 * kMinute, 0), std::nullopt);
  // An unknown token is a plain nullopt, not an error.
  EXPECT_EQ(session("never-issued", t0, 0), std::nullopt);
}

TEST_F(Storage, NewSessionsSweepIdleOnesOfEveryAccount) {
  const int64_t t0 = 1'000 * kMinute;
  int64_t ann = account("ann@example.org", "token-a", t0);
  int64_t bob = account("bob@example.org", "token-b", t0 + 10 * kMinute);
  // Adding ann's new session with staleBefore t0 + 5 min removes token-a, last used at t0.
  // token-b, from t0 + 10 min, survives even though it belongs to another account.
  ASSERT_TRUE(storage_->addSession(ann, "token-a2", t0 + 20 * kMinute, t0 + 5 * kMinute));
  EXPECT_EQ(session("token-a", t0 + 20 * kMinute, 0), std::nullopt);
  EXPECT_EQ(session("token-b", t0 + 20 * kMinute, 0), bob);
  EXPECT_EQ(session("token-a2", t0 + 20 * kMinute, 0), ann);
}

TEST_F(Storage, ATakenAddressChangesNothing) {
  int64_t ann = account("ann@example.org", "token-a", 1);
  // A taken address yields a successful result holding false. The old salt and digest stay, and
  // token-x never becomes a session.
  auto again = storage_->createAccount("ann@example.org", "salt2", "digest2", "token-x", 2);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto found = storage_->findAccount("ann@example.org");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->authSalt, "salt");
  EXPECT_EQ((*found)->authDigest, "digest");
  EXPECT_EQ(session("token-x", 2, 0), std::nullopt);
  EXPECT_EQ(session("token-a", 2, 0), ann);
}

TEST_F(Storage, AFileThatIsNotOurDatabaseIsRefusedAndLeftAlone) {
  storage_.reset();
  const std::string garbage(4096, 'x');
  // 4096 bytes that are no SQLite database. Opening must fail, name the file in its message, and
  // leave every byte as it was.
  std::ofstream(path(), std::ios::binary | std::ios::trunc) << garbage;
  auto s = SqliteStorage::Open(path());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("sync.db"), std::string::npos) << s.error().message();
  std::ifstream in(path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

TEST(RateLimiter, RefusesWithinASlidingWindowPerKey) {
  int64_t now = 0;
  // Three failures within 1000 of the injected clock block a key. blocked is true when any listed
  // key is blocked, which is why bob with "client" is refused. failed records one failure for each
  // listed key.
  syncd::RateLimiter limiter(3, 1000, [&] { return now; });
  for (now = 0; now < 300; now += 100) {
    EXPECT_FALSE(limiter.blocked({"ann", "client"}));
    limiter.failed({"ann", "client"});
  }
  EXPECT_TRUE(limiter.blocked({"ann"}));
  EXPECT_TRUE(limiter.blocked({"bob", "client"}));
  EXPECT_FALSE(limiter.blocked({"bob", "other"}));

  // The first failure (at 0) leaves the window at 1000, the second at 1100.
  now = 999;
  EXPECT_TRUE(limiter.blocked({"ann"}));
  now = 1000;
  EXPECT_FALSE(limiter.blocked({"ann"}));
  // The failures are now at 100, 200 and 1000: three inside the window again.
  limiter.failed({"ann"});
  EXPECT_TRUE(limiter.blocked({"ann"}));
  now = 1100;
  EXPECT_FALSE(limiter.blocked({"ann"}));
  // Long after, nothing is remembered.
  now = 10'000;
  // By 10 000 every earlier failure is out of the window, and bob's single new one is under three.
  limiter.failed({"bob"});
  EXPECT_FALSE(limiter.blocked({"ann", "client", "bob"}));
}

}  // namespace

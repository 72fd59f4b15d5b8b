// The sync client against a scripted service: what it sends, and how it reads
// every kind of answer.
#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "store/store.h"
#include "sync/base64.h"
#include "sync/blob.h"
#include "sync/syncer.h"
#include "sync/vault_keys.h"
#include "tests/sync/sync_peers.h"

namespace {

using namespace std::chrono_literals;

// Turns a Status into one comparable string: "(success)" when it carries no error, otherwise the
// error's message. A failed EXPECT_EQ then shows the refusal code or text itself.
std::string errorOf(const Status& st) {
  return st ? "(success)" : st.error().message();
}

// The 32-byte vault key that signedIn stores in base64 and that the scripted services seal their
// downloaded blobs with, so the syncer can open them.
const std::string kKey(32, '\x42');

class SyncerTest : public ::testing::Test {
 protected:
  // Each test gets a store in its own temporary folder and a syncer over it with a 2s duration.
  // NoAnswerIsNetwork builds a second syncer with 300ms instead.
  void SetUp() override {
    store = std::move(*Store::OpenIn(dir.path()));
    syncer = std::make_unique<Syncer>(*store, 2s);
  }
  // Writes a complete signed-in state for url: token tok-1, the base64 of kKey, version 3, last
  // sync 99, and one local host updated at 5. Failure tests later check that version 3 and tok-1
  // are still there.
  void signedIn(const std::string& url) {
    (void)store->Update([&](LocalFile& d) {
      d.Sync.CloudURL = url;
      d.Sync.Email = "me@example.com";
      d.Sync.Token = "tok-1";
      d.Sync.Key = base64Encode(kKey);
      d.Sync.Version = 3;
      d.Sync.LastSync = 99;
      Host h;
      h.ID = "local-host";
      h.UpdatedAt = 5;
      upsert(d.Vault.Hosts, h);
    });
  }
  // Reads the sync part of a fresh snapshot, so checks see what the syncer wrote back to the
  // store.
  SyncState state() { return store->Snapshot().Sync; }

  TempDir dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Syncer> syncer;
};

// An always-willing service: an empty vault at version 0, uploads accepted as version 1.
CannedAnswer willing(const SeenRequest& r) {
  // GET answers an empty vault at version 0 and PUT accepts as version 1. Anything else, which
  // here means the auth POSTs, hands out token tok-new.
  if (r.method == "GET") return {200, R"({"version":0,"blob":""})"};
  if (r.method == "PUT") return {200, R"({"version":1})"};
  return {200, R"({"token":"tok-new"})"};
}

// With create set, sign-in must make exactly three requests: register, download, upload. The
// trailing "//" on the address and LastSync 77 are set first, so the later checks show that the
// address is normalised and the sync stamped a new time.
TEST_F(SyncerTest, SignInSendsNormalisedAddressAndDerivedKeyThenSyncs) {
  FakeService svc(willing);
  (void)store->Update([&](LocalFile& d) {
    d.Sync.CloudURL = svc.url() + "//";
    d.Sync.LastSync = 77;
  });
  ASSERT_EQ(errorOf(syncer->SignIn("  New.User@Example.COM ", "long enough pw", true)),
            "(success)");
  auto seen = svc.seen();
  ASSERT_EQ(seen.size(), 3u);
  // peer.py prints two hex keys separated by one space: the encryption key before it and the
  // authentication key after it.
  auto keys = *python({"derive", toHex("new.user@example.com"), toHex("long enough pw")});
  std::string auth = base64Encode(fromHex(keys.substr(keys.find(' ') + 1)));
  std::string enc = base64Encode(fromHex(keys.substr(0, keys.find(' '))));
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/auth/register");
  // The email is trimmed and lower-cased before it is sent. The key order is auth_key then email.
  // The register request carries no Authorization header.
  EXPECT_EQ(seen[0].body, R"({"auth_key":")" + auth + R"(","email":"new.user@example.com"})");
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[1].method + " " + seen[1].path, "GET /v1/vault");
  // Requests after registering use the token from the register answer, not the stored one.
  EXPECT_EQ(seen[1].authorization, "Bearer tok-new");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].method + " " + seen[2].path, "PUT /v1/vault");
  for (const auto& s : seen) EXPECT_EQ(s.contentType, "application/json") << s.path;

  json::object put = codec::parseFirst(seen[2].body)->as_object();
  std::vector<std::string> keysInOrder;
  for (const auto& kv : put) keysInOrder.emplace_back(kv.key());
  // The upload body must have exactly these three keys, in this order.
  EXPECT_EQ(keysInOrder, (std::vector<std::string>{"base_version", "blob", "device"}));
  EXPECT_EQ(put["base_version"].as_int64(), 0);
  EXPECT_EQ(put["device"].as_string(), "Linux " + hostName());
  // The uploaded vault opens with the independently derived encryption key.
  auto plain = openBlob(fromHex(keys.substr(0, 64)), put["blob"].as_string());
  // The decrypted upload must equal the encoded local vault as it stands after the sync.
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, codec::encodeRecord(store->Snapshot().Vault));

  SyncState s = state();
  EXPECT_EQ(s.Email, "new.user@example.com");
  EXPECT_EQ(s.Token, "tok-new");
  EXPECT_EQ(s.Key, enc);
  EXPECT_EQ(s.Version, 1);
  // The stored key is the encryption key (enc), never the authentication key that was sent.
  EXPECT_GT(s.LastSync, 77);
}

// Every case here must be refused locally, before anything reaches the service. "nine byte" is 9
// bytes and is WEAK_PASSWORD only when creating. An empty password on sign-in is BAD_CREDENTIALS.
// "first.last@localhost" lacks a dot after the "@" even without create.
TEST_F(SyncerTest, SignInRefusals) {
  FakeService svc(willing);
  (void)store->Update([&](LocalFile& d) { d.Sync.CloudURL = svc.url(); });
  struct Case {
    std::string email, password;
    bool create;
    std::string want;
  } refused[] = {
      {"nobody.example.com", "long enough pw", true, "BAD_EMAIL"},
      {"first.last@localhost", "long enough pw", false, "BAD_EMAIL"},
      {"", "", false, "BAD_EMAIL"},
      {"a@b.c", "nine byte", true, "WEAK_PASSWORD"},
      {"a@b.c", "", false, "BAD_CREDENTIALS"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(errorOf(syncer->SignIn(c.email, c.password, c.create)), c.want) << c.email;
  EXPECT_TRUE(svc.seen().empty());
  // Short, but with a "." after the "@", and a one-byte password: sent.
  EXPECT_EQ(errorOf(syncer->SignIn("x@y.", "p", false)), "(success)");
  ASSERT_FALSE(svc.seen().empty());
  EXPECT_EQ(svc.seen()[0].path, "/v1/auth/login");
}

// 409, 401 and 429 map to fixed codes whatever their body says. For any other status, a non-empty
// JSON "error" text is used. A non-JSON body or an empty error field falls back to "HTTP
// <status>".
TEST_F(SyncerTest, SignInAnswersMapToCodes) {
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {409, R"({"error":"taken"})", "ACCOUNT_EXISTS"},
      {401, "", "BAD_CREDENTIALS"},
      {429, "", "RATE_LIMITED"},
      {503, R"({"error":"down for maintenance"})", "down for maintenance"},
      {503, "", "HTTP 503"},
      {418, "<html>teapot</html>", "HTTP 418"},
      {400, R"({"error":""})", "HTTP 400"},
  };
  FakeService svc(willing);
  (void)store->Update([&](LocalFile& d) { d.Sync.CloudURL = svc.url(); });
  for (const auto& c : cases) {
    // The same service is rescripted for each case. c is captured by reference, which is valid for
    // this iteration's sign-in.
    svc.setScript([&](const SeenRequest&) { return CannedAnswer{c.status, c.body}; });
    EXPECT_EQ(errorOf(syncer->SignIn("a@b.c", "long enough pw", false)), c.want) << c.status;
    // No refused sign-in may leave a token behind.
    EXPECT_EQ(state().Token, "");
  }
}

// A 404 on download counts as version 0. The upload therefore names base 0, and the version from
// the PUT answer (12) is what gets stored.
TEST_F(SyncerTest, MissingVersionCountsAsAnEmptyVaultAtVersionZero) {
  FakeService svc([](const SeenRequest& r) {
    if (r.method == "GET") return CannedAnswer{404, R"({"error":"no vault"})"};
    return CannedAnswer{200, R"({"version":12})"};
  });
  signedIn(svc.url());
  ASSERT_EQ(errorOf(syncer->Sync()), "(success)");
  auto seen = svc.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(codec::parseFirst(seen[1].body)->at("base_version").as_int64(), 0);
  EXPECT_EQ(state().Version, 12);
}

// n counts downloads and is shared with the service's request handling, hence the lock. Download n
// brings host remote-n at version n, and every upload is refused 409. The syncer tries four
// download/upload rounds, which makes 8 requests, then gives up with CONFLICT.
TEST_F(SyncerTest, FourConflictsInARowGiveConflict) {
  int n = 0;
  std::mutex mu;
  FakeService svc([&](const SeenRequest& r) {
    std::lock_guard lock(mu);
    if (r.method == "PUT") return CannedAnswer{409, R"({"error":"stale"})"};
    // Each download brings one more record.
    VaultData v;
    Host h;
    h.ID = "remote-" + std::to_string(++n);
    h.UpdatedAt = 1;
    v.Hosts = {h};
    return CannedAnswer{200, R"({"version":)" + std::to_string(n) + R"(,"blob":")" +
                                 *sealBlob(kKey, codec::encodeRecord(v)) + "\"}"};
  });
  signedIn(svc.url());
  EXPECT_EQ(errorOf(syncer->Sync()), "CONFLICT");
  auto seen = svc.seen();
  ASSERT_EQ(seen.size(), 8u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, i % 2 ? "PUT" : "GET");
    // Each upload names the version its own download brought.
    if (i % 2) {
      // Traced: i=1 gives base 1, i=3 gives 2, i=5 gives 3, and i=7 gives 4.
      EXPECT_EQ(codec::parseFirst(seen[i].body)->at("base_version").as_int64(), int64_t(i / 2 + 1));
    }
  }
  // Downloads merge into the local vault rather than replace it: local-host plus remote-1 to
  // remote-4 makes 5. The version stays at signedIn's 3 because no upload was accepted.
  EXPECT_EQ(store->Snapshot().Vault.Hosts.size(), 5u);
  EXPECT_EQ(state().Version, 3);
}

// Each case gets a fresh service and a fresh signed-in state, and none may change the version or
// the token. An upload refusal's body is quoted verbatim after "HTTP 500: ", line break included.
// "AAAA" is not a sealed blob. The last blob decrypts but holds an array, not a record.
TEST_F(SyncerTest, SyncFailures) {
  struct Case {
    const char* what;
    CannedAnswer get, put;
    std::string want;
  } cases[] = {
      {"upload refused with a body",
       {200, "{}"},
       {500, "disk full\nretry later"},
       "HTTP 500: disk full\nretry later"},
      {"blob not sealed with our key",
       {200, R"({"version":2,"blob":"AAAA"})"},
       {200, "{}"},
       "DECRYPT_FAILED"},
      {"blob of another key",
       {200, R"({"version":2,"blob":")" + *sealBlob(std::string(32, 'x'), "{}") + "\"}"},
       {200, "{}"},
       "DECRYPT_FAILED"},
      {"blob that is no vault",
       {200, R"({"version":2,"blob":")" + *sealBlob(kKey, "[1,2]") + "\"}"},
       {200, "{}"},
       "json: cannot unmarshal array into record"},
  };
  for (const auto& c : cases) {
    FakeService svc([&](const SeenRequest& r) { return r.method == "GET" ? c.get : c.put; });
    signedIn(svc.url());
    EXPECT_EQ(errorOf(syncer->Sync()), c.want) << c.what;
    EXPECT_EQ(state().Version, 3) << c.what;
    EXPECT_EQ(state().Token, "tok-1") << c.what;
  }
}

// A 401 on download clears only the token. The next Sync fails locally with NOT_SIGNED_IN, and the
// service still sees just one request.
TEST_F(SyncerTest, ExpiredSessionClearsOnlyTheToken) {
  FakeService svc([](const SeenRequest&) { return CannedAnswer{401, ""}; });
  signedIn(svc.url());
  EXPECT_EQ(errorOf(syncer->Sync()), "SESSION_EXPIRED");
  SyncState s = state();
  EXPECT_EQ(s.Token, "");
  EXPECT_EQ(s.Email, "me@example.com");
  EXPECT_EQ(s.Key, base64Encode(kKey));
  EXPECT_EQ(s.Version, 3);
  EXPECT_EQ(errorOf(syncer->Sync()), "NOT_SIGNED_IN");
  EXPECT_EQ(svc.seen().size(), 1u);
}

// Four ways to get no usable answer: a listener that never replies, loopback port 1, a non-HTTP
// scheme, and a port above 65535. Sync must return NETWORK within 5s. SignIn with "pw" and no
// create passes the local checks and also reaches the network.
TEST_F(SyncerTest, NoAnswerIsNetwork) {
  SilentService silent;
  auto quick = std::make_unique<Syncer>(*store, 300ms);
  for (std::string url : {silent.url(), std::string("http://127.0.0.1:1"),
                          std::string("ftp://127.0.0.1/"), std::string("http://127.0.0.1:99999")}) {
    signedIn(url);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf(quick->Sync()), "NETWORK") << url;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << url;
    EXPECT_EQ(errorOf(quick->SignIn("a@b.c", "pw", false)), "NETWORK") << url;
  }
}

TEST_F(SyncerTest, AnswerIsCutAtFourMebibytes) {
  // 5 MiB is over the 4 MiB cut for both answers. The GET body is an unclosed JSON string followed
  // by the filler, so what is left after the cut cannot parse.
  std::string huge(5 * 1024 * 1024, 'x');
  FakeService svc([&](const SeenRequest& r) {
    if (r.method == "GET") return CannedAnswer{200, R"({"version":4,"blob":"")" + huge};
    return CannedAnswer{500, huge};
  });
  signedIn(svc.url());
  std::string err = errorOf(syncer->Sync());
  // The cut download is no JSON (version 0); the refusal's text is the first 4 MiB.
  EXPECT_EQ(err.size(), std::string("HTTP 500: ").size() + 4 * 1024 * 1024);
  // seen[1] is the upload that followed the unparsable download.
  EXPECT_EQ(codec::parseFirst(svc.seen()[1].body)->at("base_version").as_int64(), 0);
}

// Sign-out succeeds even when the logout request cannot be delivered.
TEST_F(SyncerTest, SignOutForgetsTheAccountEvenWhenTheServiceIsAway) {
  signedIn("http://127.0.0.1:1");
  ASSERT_EQ(errorOf(syncer->SignOut()), "(success)");
  LocalFile d = store->Snapshot();
  // Everything in the sync state is reset except cloud_url, while the local vault keeps its one
  // host.
  EXPECT_EQ(codec::encodeRecord(d.Sync),
            R"({"email":"","token":"","key":"","version":0,"last_sync":0,)"
            R"("cloud_url":"http://127.0.0.1:1"})");
  EXPECT_EQ(d.Vault.Hosts.size(), 1u);

  FakeService svc(willing);
  signedIn(svc.url());
  ASSERT_EQ(errorOf(syncer->SignOut()), "(success)");
  // With a reachable service, sign-out sends one logout request carrying the old token and an
  // empty JSON object as its body.
  ASSERT_EQ(svc.seen().size(), 1u);
  EXPECT_EQ(svc.seen()[0].path, "/v1/auth/logout");
  EXPECT_EQ(svc.seen()[0].authorization, "Bearer tok-1");
  EXPECT_EQ(svc.seen()[0].body, "{}");
}

TEST_F(SyncerTest, DefaultServiceAddress) {
  // An empty CloudURL means the built-in address. A set one loses its trailing slashes but keeps
  // its path.
  EXPECT_EQ(syncer->cloud(), "https://sync.nimbrel.app");
  (void)store->Update([](LocalFile& d) { d.Sync.CloudURL = "http://127.0.0.1:9/base///"; });
  EXPECT_EQ(syncer->cloud(), "http://127.0.0.1:9/base");
}

}  // namespace

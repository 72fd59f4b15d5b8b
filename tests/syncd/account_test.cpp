// Accounts and sessions of the sync service, through its HTTP interface.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/syncd/syncd_fixture.h"

namespace {

using Accounts = SyncdTest;

// Each sign-up or login opens a separate 64-character session. Logging out the first session makes
// it answer 401 to downloads, uploads and a second logout, while the second session keeps working.
TEST_F(Accounts, SessionsLiveUntilLogoutAndEachEndsAlone) {
  std::string key = newAuthKey();
  std::string first = signUp("ann@example.org", key);
  ASSERT_EQ(first.size(), 64u);

  auto login = call("POST", "/v1/auth/login", credentials("ann@example.org", key));
  ASSERT_EQ(login.status, 200) << login.body;
  std::string second = text(parsed(login), "token");
  ASSERT_EQ(second.size(), 64u);
  EXPECT_NE(first, second);

  for (const auto& token : {first, second}) {
    auto v = call("GET", "/v1/vault", {}, token);
    ASSERT_EQ(v.status, 200) << v.body;
    EXPECT_EQ(integer(parsed(v), "version"), 0);
    EXPECT_EQ(text(parsed(v), "blob"), "");
  }

  EXPECT_EQ(call("POST", "/v1/auth/logout", "{}", first).status, 200);
  auto revoked = call("GET", "/v1/vault", {}, first);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(text(parsed(revoked), "error"), "SESSION_EXPIRED");
  EXPECT_EQ(upload(first, 0, "blob").status, 401);
  EXPECT_EQ(call("POST", "/v1/auth/logout", "{}", first).status, 401);
  EXPECT_EQ(call("GET", "/v1/vault", {}, second).status, 200);
}

// Registering with padding and capitals, then logging in with the lower-case form, reaches the
// same account. Re-registering the lower-case form is refused as taken.
TEST_F(Accounts, AddressesAreMatchedTrimmedAndWithoutCase) {
  std::string key = newAuthKey();
  signUp("  Ann@Example.ORG\t", key);
  EXPECT_EQ(call("POST", "/v1/auth/login", credentials("ann@example.org", key)).status, 200);
  EXPECT_EQ(call("POST", "/v1/auth/register", credentials("ann@example.org", newAuthKey())).status,
            409);
}

// Every refusal must carry a non-empty "error" text, and the text is compared only where the case
// names one. The overlong address is 250 + 5 = 255 bytes. A valid key is 32 bytes, which is 44
// base64 characters. The non-base64 key has that same length, 43 "*" plus "=", so only its
// alphabet is wrong.
TEST_F(Accounts, RefusalsCarryTheStatusAndTextClientsMap) {
  std::string key = newAuthKey();
  signUp("ann@example.org", key);
  struct Case {
    const char* what;
    std::string path, body;
    int status;
    std::string error;  // empty: any text
  } cases[] = {
      {"taken address", "/v1/auth/register", credentials("ann@example.org", newAuthKey()), 409,
       "ACCOUNT_EXISTS"},
      {"wrong key", "/v1/auth/login", credentials("ann@example.org", newAuthKey()), 401,
       "BAD_CREDENTIALS"},
      {"unknown address", "/v1/auth/login", credentials("bob@example.org", key), 401,
       "BAD_CREDENTIALS"},
      {"no @", "/v1/auth/register", credentials("ann.example.org", key), 400, "BAD_EMAIL"},
      {"dot only before @", "/v1/auth/login", credentials("a.nn@example", key), 400, "BAD_EMAIL"},
      {"overlong address", "/v1/auth/register",
       credentials(std::string(250, 'a') + "@x.io", newAuthKey()), 400, "BAD_EMAIL"},
      {"31-byte key", "/v1/auth/register",
       credentials("cy@example.org", base64(std::string(31, 'k'))), 400, ""},
      {"33-byte key", "/v1/auth/login",
       credentials("ann@example.org", base64(std::string(33, 'k'))), 400, ""},
      {"key not base64", "/v1/auth/register",
       credentials("cy@example.org", std::string(43, '*') + "="), 400, ""},
      {"body not JSON", "/v1/auth/login", "auth_key=x", 400, ""},
      {"key of the wrong type", "/v1/auth/login", R"({"auth_key":7,"email":"ann@example.org"})",
       400, ""},
  };
  for (const auto& c : cases) {
    auto a = call("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    std::string error = text(parsed(a), "error");
    EXPECT_FALSE(error.empty()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
  // The refused registration left the first key in place.
  EXPECT_EQ(call("POST", "/v1/auth/login", credentials("ann@example.org", key)).status, 200);
}

// These requests go through client_ directly, so no Bearer header is added for them.
TEST_F(Accounts, VaultNeedsALiveBearerToken) {
  std::string token = signUp("ann@example.org", newAuthKey());
  struct Case {
    const char* what;
    HttpHeaders headers;
  } cases[] = {
      {"no header", {}},
      {"other scheme", {{"Authorization", "Basic " + token}}},
      {"unknown token", {{"Authorization", "Bearer " + std::string(64, 'a')}}},
      {"empty token", {{"Authorization", "Bearer "}}},
  };
  for (const auto& c : cases) {
    auto a = client_->send("GET", "/v1/vault", {}, c.headers);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, 401) << c.what << ": " << a->body;
  }
  // The scheme name is matched without case: "bearer" is accepted.
  auto lower = client_->send("GET", "/v1/vault", {}, {{"Authorization", "bearer " + token}});
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status, 200);
}

// Ten failures within the window refuse the address from any client, and the
// client for any address; the proxy option tells clients apart here.
TEST_F(Accounts, RepeatedFailuresAreRateLimitedByAddressAndByClient) {
  ASSERT_EQ(service_->stop(SIGTERM), 0);
  start({"--behind-proxy"});
  auto from = [&](std::string_view client, std::string_view path, const std::string& body) {
    return call("POST", path, body, {},
                {{"X-Forwarded-For", "203.0.113.9, " + std::string(client)}})
        .status;
  };
  std::string annKey = newAuthKey(), bobKey = newAuthKey();
  // Successful registrations do not count toward either limit.
  ASSERT_EQ(from("10.0.0.1", "/v1/auth/register", credentials("ann@example.org", annKey)), 201);
  ASSERT_EQ(from("10.0.0.1", "/v1/auth/register", credentials("bob@example.org", bobKey)), 201);

  // Nine wrong keys for ann from nine clients, then a taken-address probe: ten.
  for (int i = 0; i < 9; ++i)
    ASSERT_EQ(from("10.0.1." + std::to_string(i), "/v1/auth/login",
                   credentials("ann@example.org", newAuthKey())),
              401);
  // A registration refused as taken counts as a failure for ann, making ten. A correct key for ann
  // is then refused with 429 from a new client, while bob from that same client is still let in.
  ASSERT_EQ(from("10.0.2.1", "/v1/auth/register", credentials("ann@example.org", newAuthKey())),
            409);
  auto refused = call("POST", "/v1/auth/login", credentials("ann@example.org", annKey), {},
                      {{"X-Forwarded-For", "10.0.3.1"}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(text(parsed(refused), "error"), "RATE_LIMITED");
  EXPECT_EQ(from("10.0.3.1", "/v1/auth/login", credentials("bob@example.org", bobKey)), 200);

  // One client failing on ten addresses is refused for every address.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(from("10.0.4.1", "/v1/auth/login",
                   credentials("nobody" + std::to_string(i) + "@example.org", newAuthKey())),
              401);
  EXPECT_EQ(from("10.0.4.1", "/v1/auth/login", credentials("bob@example.org", bobKey)), 429);
  EXPECT_EQ(from("10.0.4.1", "/v1/auth/register", credentials("cy@example.org", newAuthKey())),
            429);
  EXPECT_EQ(from("10.0.4.2", "/v1/auth/login", credentials("bob@example.org", bobKey)), 200);
}

// What is on disk cannot sign anyone in: neither the tokens handed out nor the
// authentication keys appear in the database files.
TEST_F(Accounts, TokensAndKeysAreNotStoredInTheClear) {
  // rawKey holds 32 random bytes and key its base64. One token comes from sign-up and one from
  // login, and the upload makes the service write a vault row before the files are read.
  std::string rawKey = randomBytes(32), key = base64(rawKey);
  std::string tokens[] = {signUp("ann@example.org", key), ""};
  auto login = call("POST", "/v1/auth/login", credentials("ann@example.org", key));
  tokens[1] = text(parsed(login), "token");
  ASSERT_EQ(upload(tokens[1], 0, "sealed").status, 200);

  std::string bytes;
  // Every file in the service's folder is concatenated, the database and any file beside it.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    std::ifstream in(entry.path(), std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_NE(bytes.find("ann@example.org"), std::string::npos);  // the files were read
  // The secrets checked are both tokens, the key in base64, the raw key, and its first 43
  // characters, which are the base64 without its one "=".
  for (const auto& secret : {tokens[0], tokens[1], key, rawKey, std::string(key, 0, 43)})
    EXPECT_EQ(bytes.find(secret), std::string::npos);
}

}  // namespace

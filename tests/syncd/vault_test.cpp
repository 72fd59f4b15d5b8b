// Versioned vault uploads of the sync service, through its HTTP interface.
#include <barrier>
#include <thread>

#include "tests/syncd/syncd_fixture.h"

namespace {

using Vaults = SyncdTest;

// The size at which the sync client cuts an answer it reads.
constexpr size_t kClientAnswerLimit = 4 * 1024 * 1024;

TEST_F(Vaults, UploadsNeedTheCurrentVersionAndStaleOnesChangeNothing) {
  std::string token = signUp("ann@example.org", newAuthKey());
  auto first = upload(token, 0, "blob-1", "Windows desk");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(integer(parsed(first), "version"), 1);

  // 0 was already used, 2 is ahead and -1 never existed. All three are refused without touching
  // the stored blob or device.
  for (int64_t stale : {0, 2, -1}) {
    auto refused = upload(token, stale, "blob-stale", "Windows laptop");
    EXPECT_EQ(refused.status, 409) << stale;
    EXPECT_EQ(text(parsed(refused), "error"), "CONFLICT");
  }
  auto v = parsed(call("GET", "/v1/vault", {}, token));
  EXPECT_EQ(integer(v, "version"), 1);
  EXPECT_EQ(text(v, "blob"), "blob-1");
  EXPECT_EQ(text(v, "device"), "Windows desk");

  // Non-ASCII and markup characters in the device name come back verbatim.
  auto second = upload(token, 1, "blob-2", "Windows ünïcode <&>");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(integer(parsed(second), "version"), 2);
  v = parsed(call("GET", "/v1/vault", {}, token));
  EXPECT_EQ(integer(v, "version"), 2);
  EXPECT_EQ(text(v, "blob"), "blob-2");
  EXPECT_EQ(text(v, "device"), "Windows ünïcode <&>");

  // Another account sees none of it.
  std::string other = signUp("bob@example.org", newAuthKey());
  v = parsed(call("GET", "/v1/vault", {}, other));
  EXPECT_EQ(integer(v, "version"), 0);
  EXPECT_EQ(text(v, "blob"), "");
}

// Clients that upload on the same base version at the same moment: each round
// exactly one is stored, and the stored blob is the winner's.
TEST_F(Vaults, RacingUploadsOnOneBaseHaveExactlyOneWinner) {
  // Every client has its own session and connection. The first barrier releases all six uploads
  // together, and the second holds the next round until every answer is recorded. In round r all
  // six name base r, so exactly one winner per round keeps base r current and brings the vault to
  // version r + 1.
  constexpr int kClients = 6, kRounds = 25;
  std::string key = newAuthKey();
  signUp("ann@example.org", key);
  std::vector<std::string> tokens;
  std::vector<LoopbackClient> clients;
  for (int i = 0; i < kClients; ++i) {
    auto a = call("POST", "/v1/auth/login", credentials("ann@example.org", key));
    tokens.push_back(text(parsed(a), "token"));
    auto c = LoopbackClient::Connect(service_->port);
    ASSERT_TRUE(c);
    clients.push_back(std::move(*c));
  }
  // statuses[round][client] and the version each winner was told.
  std::vector<std::vector<int>> statuses(kRounds, std::vector<int>(kClients));
  std::vector<std::vector<int64_t>> versions(kRounds, std::vector<int64_t>(kClients));
  std::barrier start(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        std::string body = boost::json::serialize(
            boost::json::object{{"base_version", round},
                                {"blob", "r" + std::to_string(round) + "c" + std::to_string(i)},
                                {"device", "Windows " + std::to_string(i)}});
        start.arrive_and_wait();
        auto a =
            clients[i].send("PUT", "/v1/vault", body, {{"Authorization", "Bearer " + tokens[i]}});
        // -1 marks a send that failed.
        statuses[round][i] = a ? a->status : -1;
        versions[round][i] = a ? integer(parsed(*a), "version") : -1;
        start.arrive_and_wait();  // the next round starts after every answer
      }
    });
  for (auto& t : threads) t.join();

  int lastWinner = -1;
  for (int round = 0; round < kRounds; ++round) {
    int wins = 0;
    for (int i = 0; i < kClients; ++i) {
      EXPECT_TRUE(statuses[round][i] == 200 || statuses[round][i] == 409)
          << "round " << round << " client " << i << ": " << statuses[round][i];
      if (statuses[round][i] != 200) continue;
      ++wins;
      lastWinner = i;
      EXPECT_EQ(versions[round][i], round + 1);
    }
    EXPECT_EQ(wins, 1) << "round " << round;
  }
  auto v = parsed(call("GET", "/v1/vault", {}, tokens[0]));
  EXPECT_EQ(integer(v, "version"), kRounds);
  // After 25 rounds the blob is "r24c" followed by the last round's winner.
  EXPECT_EQ(text(v, "blob"), "r" + std::to_string(kRounds - 1) + "c" + std::to_string(lastWinner));
}

TEST_F(Vaults, AVaultWhoseDownloadWouldNotFitTheClientIsRefused) {
  std::string token = signUp("ann@example.org", newAuthKey());
  ASSERT_EQ(upload(token, 0, "small").status, 200);

  // A 4 MiB blob is refused because its download, with the JSON around it, would exceed the client
  // limit. The vault stays at version 1.
  auto tooLarge = upload(token, 1, std::string(kClientAnswerLimit, 'A'));
  EXPECT_EQ(tooLarge.status, 413) << tooLarge.body;
  EXPECT_FALSE(text(parsed(tooLarge), "error").empty());
  auto v = call("GET", "/v1/vault", {}, token);
  EXPECT_EQ(integer(parsed(v), "version"), 1);
  EXPECT_EQ(text(parsed(v), "blob"), "small");

  // Just under the limit is stored and downloads within what the client reads.
  std::string largest(kClientAnswerLimit - 200, 'B');
  ASSERT_EQ(upload(token, 1, largest).status, 200);
  v = call("GET", "/v1/vault", {}, token);
  EXPECT_LE(v.body.size(), kClientAnswerLimit);
  EXPECT_EQ(text(parsed(v), "blob"), largest);

  // Characters that grow when written as JSON count at their written size.
  EXPECT_EQ(upload(token, 2, std::string(kClientAnswerLimit / 4, '\x01')).status, 413);

  // A body over the service's request cap gets its answer too, and the vault
  // stays as it was.
  auto capped = LoopbackClient::Connect(service_->port);
  ASSERT_TRUE(capped);
  // A 9 MiB body on a connection of its own. Version 2 afterwards shows that the largest upload
  // was kept and this one was not.
  auto a = capped->send("PUT", "/v1/vault",
                        R"({"base_version":2,"blob":")" + std::string(9 << 20, 'C') + R"("})",
                        {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->status, 413);
  EXPECT_EQ(integer(parsed(call("GET", "/v1/vault", {}, token)), "version"), 2);
}

TEST_F(Vaults, EveryAccountSessionAndVaultSurvivesAnAbruptRestart) {
  struct Kept {
    std::string email, key, token, blob;
  };
  std::vector<Kept> kept;
  // User i uploads i + 1 times, so their vault ends at version i + 1.
  for (int i = 0; i < 3; ++i) {
    Kept k{"user" + std::to_string(i) + "@example.org", newAuthKey(), "",
           "sealed-" + std::to_string(i)};
    k.token = signUp(k.email, k.key);
    for (int version = 0; version <= i; ++version)
      ASSERT_EQ(upload(k.token, version, k.blob).status, 200);
    kept.push_back(k);
  }
  // SIGKILL gives no chance to shut down cleanly. stop reports 128 plus the signal.
  ASSERT_EQ(service_->stop(SIGKILL), 128 + SIGKILL);
  start();

  for (size_t i = 0; i < kept.size(); ++i) {
    auto v = call("GET", "/v1/vault", {}, kept[i].token);
    ASSERT_EQ(v.status, 200) << kept[i].email;
    EXPECT_EQ(integer(parsed(v), "version"), int64_t(i) + 1);
    EXPECT_EQ(text(parsed(v), "blob"), kept[i].blob);
    // After the restart, tokens, blobs and keys still work, and the addresses are still taken.
    EXPECT_EQ(call("POST", "/v1/auth/login", credentials(kept[i].email, kept[i].key)).status, 200);
    EXPECT_EQ(call("POST", "/v1/auth/register", credentials(kept[i].email, newAuthKey())).status,
              409);
  }
}

// Clients that send "Expect: 100-continue" hold the body back until told to go on.
TEST_F(Vaults, AnUploadThatAsksFirstIsToldToGoOn) {
  std::string token = signUp("ann@example.org", newAuthKey());
  std::string body = R"({"base_version":0,"blob":"sealed","device":"Windows asking"})";
  // Only the headers are sent, and the interim 100 answer is read before the body goes out on its
  // own.
  auto go = client_->sendRaw(
      "PUT /v1/vault HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
      "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  ASSERT_TRUE(go) << go.error().message();
  EXPECT_EQ(go->status, 100);
  auto stored = client_->sendRaw(body);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->status, 200) << stored->body;
  EXPECT_EQ(text(parsed(call("GET", "/v1/vault", {}, token)), "blob"), "sealed");
}

TEST_F(Vaults, RequestsOutsideTheProtocolGetAClearRefusal) {
  struct Case {
    const char* what;
    std::string raw;
    int status;
  } cases[] = {
      {"unknown path", "GET /v1/vaults HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"wrong method", "DELETE /v1/vault HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"body over the cap", "PUT /v1/vault HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\n\r\n",
       413},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
  };
  // Each case gets a fresh connection, so one refusal cannot affect the next. The over-cap case is
  // refused from its Content-Length alone, with no body sent, and every refusal carries a JSON
  // error.
  for (const auto& c : cases) {
    auto client = LoopbackClient::Connect(service_->port);
    ASSERT_TRUE(client);
    auto a = client->sendRaw(c.raw);
    ASSERT_TRUE(a) << c.what << ": " << a.error().message();
    EXPECT_EQ(a->status, c.status) << c.what << ": " << a->body;
    EXPECT_FALSE(text(parsed(*a), "error").empty()) << c.what;
  }
}

}  // namespace

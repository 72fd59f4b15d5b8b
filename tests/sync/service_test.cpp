// Two installations kept in step through the real sync service, driven only
// through the program's own API.
#include <gtest/gtest.h>

#include "store/json_codec.h"
#include "store/store.h"
#include "tests/sync/sync_peers.h"

namespace {

// Parses an answer body as JSON; the answer must hold valid JSON.
json::value body(const HttpAnswer& a) {
  return *codec::parseFirst(a.body);
}

// Returns the identifier the program assigned, so later saves can edit the same server.
std::string saveHost(Installation& in, const std::string& json) {
  auto a = in.request("POST", "/api/hosts", json, "application/json");
  EXPECT_EQ(a.status, 200) << a.body;
  return std::string(body(a).at("id").as_string());
}

// "name@address" of the live servers as the page sees them, sorted.
std::string servers(Installation& in) {
  // Sorting makes the text independent of the order the state lists servers in.
  std::vector<std::string> out;
  json::value state = body(in.request("GET", "/api/state"));
  for (const auto& h : state.at("hosts").as_array())
    out.push_back(std::string(h.at("name").as_string()) + "@" +
                  std::string(h.at("address").as_string()));
  std::sort(out.begin(), out.end());
  std::string joined;
  for (const auto& s : out) joined += (joined.empty() ? "" : " ") + s;
  return joined;
}

json::value syncState(Installation& in) {
  return body(in.request("GET", "/api/state")).at("sync");
}

// A content type is sent only with a body, so bodiless actions carry none.
std::string call(Installation& in, const std::string& action, const std::string& json = "") {
  auto a = in.request("POST", "/api/sync/" + action, json, json.empty() ? "" : "application/json");
  return std::to_string(a.status) + " " + a.body;
}

TEST(SyncService, TwoInstallationsStayInStep) {
  SyncService service;
  Installation laptop, desktop;
  laptop.setCloud(service.url());
  // The desktop's address ends in a slash. Sync still works, and the address is kept exactly as
  // given.
  desktop.setCloud(service.url() + "/");
  const std::string ok = "200 {\"ok\":true}\n";

  std::string web = saveHost(laptop, R"({"name":"web","address":"10.0.0.1"})");
  // The address has surrounding spaces and capitals; later it is shown lower-cased and trimmed,
  // and the plain form signs in to the same account.
  std::string signin =
      R"({"email":" Team@Example.org ","password":"a long sync password","create":)";
  EXPECT_EQ(call(laptop, "signin", signin + "true}"), ok);
  // Creating the same account again fails, and a wrong password is refused before the right one
  // signs in.
  EXPECT_EQ(call(desktop, "signin", signin + "true}"), "400 {\"error\":\"ACCOUNT_EXISTS\"}\n");
  EXPECT_EQ(call(desktop, "signin",
                 R"({"email":"team@example.org","password":"wrong password","create":false})"),
            "400 {\"error\":\"BAD_CREDENTIALS\"}\n");
  EXPECT_EQ(call(desktop, "signin", signin + "false}"), ok);
  // Signing in pulls down the server the laptop uploaded.
  EXPECT_EQ(servers(desktop), "web@10.0.0.1");
  EXPECT_EQ(syncState(desktop).at("email"), "team@example.org");
  EXPECT_EQ(syncState(desktop).at("signed_in"), true);

  // Edits on both sides meet; the later change of the same server wins.
  saveHost(desktop, R"({"name":"db","address":"10.0.0.2"})");
  saveHost(laptop, R"({"id":")" + web + R"(","name":"web-old","address":"10.0.0.1"})");
  // Waiting 5 ms gives the desktop's edit of web a later time, so it wins over the laptop's.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  saveHost(desktop, R"({"id":")" + web + R"(","name":"web-new","address":"10.0.0.1"})");
  // The laptop uploads, the desktop merges and uploads, and the laptop then fetches the merged
  // result.
  EXPECT_EQ(call(laptop, "now"), ok);
  EXPECT_EQ(call(desktop, "now"), ok);
  EXPECT_EQ(call(laptop, "now"), ok);
  EXPECT_EQ(servers(laptop), "db@10.0.0.2 web-new@10.0.0.1");
  EXPECT_EQ(servers(desktop), servers(laptop));

  // A deletion travels as a tombstone.
  EXPECT_EQ(laptop.request("DELETE", "/api/hosts?id=" + web).status, 200);
  EXPECT_EQ(call(laptop, "now"), ok);
  EXPECT_EQ(call(desktop, "now"), ok);
  EXPECT_EQ(servers(desktop), "db@10.0.0.2");

  // A session the service ended: expired once, then simply signed out.
  std::string token = laptop.app().store->Snapshot().Sync.Token;
  // Ends the laptop's session directly at the service with its own token, bypassing the program.
  HttpClient client(std::chrono::seconds(5), 1 << 20);
  std::string empty = "{}";
  ASSERT_LT(client
                .send("POST", service.url() + "/v1/auth/logout",
                      {"Content-Type: application/json", "Authorization: Bearer " + token}, &empty)
                ->status,
            400);
  // The first sync after that reports SESSION_EXPIRED and signs out but keeps the email. The next
  // one is plainly not signed in.
  EXPECT_EQ(call(laptop, "now"), "400 {\"error\":\"SESSION_EXPIRED\"}\n");
  EXPECT_EQ(syncState(laptop).at("signed_in"), false);
  EXPECT_EQ(syncState(laptop).at("email"), "team@example.org");
  EXPECT_EQ(call(laptop, "now"), "400 {\"error\":\"NOT_SIGNED_IN\"}\n");

  // Signing out clears the email but keeps the cloud address and the local servers.
  EXPECT_EQ(call(desktop, "signout"), ok);
  json::value s = syncState(desktop);
  EXPECT_EQ(s.at("signed_in"), false);
  EXPECT_EQ(s.at("email"), "");
  EXPECT_EQ(s.at("cloud_url").as_string(), service.url() + "/");
  EXPECT_EQ(servers(desktop), "db@10.0.0.2");
}

}  // namespace

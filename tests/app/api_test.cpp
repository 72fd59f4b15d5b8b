#include <gtest/gtest.h>

#include "app/websocket_origin.h"
#include "store/json_codec.h"
#include "store/store.h"
#include "tests/support/loopback.h"

namespace {

json::value parse(const std::string& body) {
  auto v = codec::parseFirst(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : json::value();
}

TEST(Api, TokenGuard) {
  TestApp t;
  const std::string& tok = t.app().token;
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int status;
  } cases[] = {
      {"no token", "/api/state", {}, 403},
      {"header", "/api/state", {{"X-Token", tok}}, 200},
      {"header name in another case", "/api/state", {{"x-tOKEN", tok}}, 200},
      {"query", "/api/state?t=" + tok, {}, 200},
      {"first query value counts", "/api/state?t=" + tok + "&t=bad", {}, 200},
      {"second query value does not", "/api/state?t=bad&t=" + tok, {}, 403},
      {"wrong header wins over right query", "/api/state?t=" + tok, {{"X-Token", "wrong"}}, 403},
      {"empty header falls back to query", "/api/state?t=" + tok, {{"X-Token", ""}}, 200},
      {"one short", "/api/state?t=" + tok.substr(1), {}, 403},
      {"one long", "/api/state?t=" + tok + "0", {}, 403},
      {"upper case", "/api/state", {{"X-Token", "A" + tok.substr(1)}}, 403},
      {"unknown api path with a token", "/api/nothing", {{"X-Token", tok}}, 404},
      {"unknown api path without", "/api/nothing", {}, 404},
      {"the page needs no token", "/", {}, 200},
  };
  for (const auto& c : cases) {
    HttpReply r = httpCall(t.address(), "GET", c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"forbidden\"}\n") << c.name;
      EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
    }
  }
}

TEST(Api, PageFilesAndPlainNotFound) {
  TestApp t;
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/vendor/xterm.css", 200, "text/css; charset=utf-8"},
      {"/vendor/xterm.js", 200, "text/javascript; charset=utf-8"},
      {"/icon.png", 200, "image/png"},
      {"/nothing.js", 404, "text/plain; charset=utf-8"},
      {"/api/state/extra", 404, "text/plain; charset=utf-8"},
      {"/vendor/../index.html", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    HttpReply r = httpCall(t.address(), "GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    EXPECT_EQ(r.header("last-modified"), "") << c.path;
    EXPECT_EQ(r.header("cache-control"), "") << c.path;
  }
  EXPECT_EQ(httpCall(t.address(), "GET", "/nothing").body, "404 page not found\n");
  EXPECT_NE(httpCall(t.address(), "GET", "/").body.find("<html"), std::string::npos);
}

TEST(Api, StateOrdersServersAndLeaksNoSecret) {
  TestApp t;
  ASSERT_TRUE(t.app().store->Update([](LocalFile& d) {
    auto add = [&](std::string id, std::string name, std::string addr, bool fav, bool del) {
      Host h;
      h.ID = id;
      h.Name = name;
      h.Address = addr;
      h.Favorite = fav;
      h.Deleted = del;
      h.Password = "hunter2-" + id;
      d.Vault.Hosts.push_back(h);
    };
    add("1", "Alpha", "a", false, false);
    add("2", "", "10.0.0.1", false, false);
    add("3", "beta", "b", true, false);
    add("4", "Äpfel", "c", false, false);
    add("5", "aaa", "d", false, true);
    SSHKey k;
    k.ID = "k";
    k.Name = "laptop";
    k.PrivateKey = "PRIVATE-KEY-TEXT";
    k.Passphrase = "PASSPHRASE-TEXT";
    d.Vault.Keys.push_back(k);
    d.Sync.Token = "ACCOUNT-TOKEN";
    d.Sync.Key = "VAULT-KEY";
    d.Sync.Email = "me@example.com";
  }));
  HttpReply r = t.call("GET", "/api/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  ASSERT_TRUE(r.body.ends_with("}\n"));
  for (const char* secret :
       {"hunter2", "PRIVATE-KEY-TEXT", "PASSPHRASE-TEXT", "ACCOUNT-TOKEN", "VAULT-KEY"})
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  auto state = parse(r.body).as_object();
  std::vector<std::string> order;
  for (const auto& h : state["hosts"].as_array()) {
    order.push_back(std::string(h.at("id").as_string()));
    EXPECT_EQ(h.at("password").as_string(), "");
    EXPECT_EQ(h.at("has_password").as_bool(), true);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"3", "2", "1", "4"}));
  auto keys = state["keys"].as_array();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].as_object().size(), 4u);
  EXPECT_EQ(state["sync"].at("signed_in").as_bool(), true);
  EXPECT_EQ(state["sync"].at("email").as_string(), "me@example.com");
  EXPECT_EQ(state["version"].as_string(), "1.0.0");
}

TEST(Api, EmptyListsAndMarkupEscaping) {
  TestApp t;
  ASSERT_TRUE(t.app().store->Update([](LocalFile& d) { d.Vault.Snippets.clear(); }));
  HttpReply r = t.call("GET", "/api/state");
  EXPECT_NE(r.body.find(R"("hosts":[],"snippets":[],"keys":[])"), std::string::npos) << r.body;
  HttpReply id = t.call("POST", "/api/hosts", R"({"address":"x","name":"<b>&</b>"})");
  ASSERT_EQ(id.status, 200);
  r = t.call("GET", "/api/state");
  EXPECT_NE(r.body.find(R"(\u003cb\u003e\u0026\u003c/b\u003e)"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find('<'), std::string::npos);
}

TEST(Api, BodiesOverEightMebibytesFailToDecode) {
  TestApp t;
  std::string big = R"({"address":"x","notes":")" + std::string(8 * 1024 * 1024, 'n') + "\"}";
  EXPECT_EQ(t.call("POST", "/api/hosts", big).status, 400);
  std::string fits = R"({"address":"x","notes":")" + std::string(8 * 1024 * 1024 - 40, 'n') + "\"}";
  EXPECT_EQ(t.call("POST", "/api/hosts", fits).status, 200);
}

TEST(Api, Settings) {
  TestApp t;
  struct Case {
    const char* body;
    int64_t font;
    const char* theme;
    const char* url;
  } cases[] = {
      {R"({"font_size":7,"theme":"dracula","cloud_url":"  https://s.example/// "})", 14, "dracula",
       "https://s.example"},
      {R"({"font_size":8})", 8, "dracula", ""},
      {R"({"font_size":33,"theme":""})", 8, "dracula", ""},
      {R"({"font_size":32,"cloud_url":"http://127.0.0.1:1"})", 32, "dracula", "http://127.0.0.1:1"},
      {R"(not json)", 32, "dracula", ""},
      {R"({"font_size":"20","theme":"light"})", 32, "light", ""},
  };
  for (const auto& c : cases) {
    HttpReply r = t.call("POST", "/api/settings", c.body);
    EXPECT_EQ(r.body, "{\"ok\":true}\n") << c.body;
    LocalFile d = t.app().store->Snapshot();
    EXPECT_EQ(d.FontSize, c.font) << c.body;
    EXPECT_EQ(d.Theme, c.theme) << c.body;
    EXPECT_EQ(d.Sync.CloudURL, c.url) << c.body;
  }
}

TEST(Api, ServerSaveRules) {
  TestApp t;
  HttpReply r = t.call("POST", "/api/hosts",
                       R"({"address":" h ","port":0,"password":"p1","agentToken":"t"})");
  ASSERT_EQ(r.status, 200);
  std::string id(parse(r.body).at("id").as_string());
  auto h = t.app().store->Host(id);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Address, " h ");
  EXPECT_EQ(h->Port, 22);
  EXPECT_EQ(h->AgentPort, 7311);
  EXPECT_EQ(h->AgentToken, "t");
  EXPECT_GT(h->UpdatedAt, 0);
  ASSERT_TRUE(t.app().store->Update([&](LocalFile& d) { d.Vault.Hosts[0].LastConnected = 42; }));

  auto save = [&](const std::string& extra) {
    return t.call(
        "POST", "/api/hosts",
        R"({"id":")" + id + R"(","address":"h2","agentToken":"x","lastConnected":7)" + extra + "}");
  };
  ASSERT_EQ(save(R"(,"keep_password":true,"password":"ignored")").status, 200);
  h = t.app().store->Host(id);
  EXPECT_EQ(h->Password, "p1");
  EXPECT_EQ(h->AgentToken, "t");
  EXPECT_EQ(h->LastConnected, 42);
  EXPECT_EQ(h->Address, "h2");
  ASSERT_EQ(save(R"(,"keep_password":false,"password":"")").status, 200);
  EXPECT_EQ(t.app().store->Host(id)->Password, "");
  EXPECT_NE(t.call("GET", "/api/state").body.find(R"("has_password":false)"), std::string::npos);

  // A new server keeps what it was sent, keep_password or not.
  r = t.call("POST", "/api/hosts", R"({"address":"n","keep_password":true,"password":"np"})");
  EXPECT_EQ(t.app().store->Host(std::string(parse(r.body).at("id").as_string()))->Password, "np");

  for (const char* bad : {R"({"address":"  "})", R"({})", "garbage", R"({"address":5})"}) {
    r = t.call("POST", "/api/hosts", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"address required\"}\n") << bad;
  }
}

TEST(Api, DeletesLeaveTombstonesAndOtherMethodsAreRefused) {
  TestApp t;
  HttpReply r = t.call("POST", "/api/snippets", R"({"name":" ","command":"uptime","runCount":3})");
  ASSERT_EQ(r.status, 200);
  std::string id(parse(r.body).at("id").as_string());
  EXPECT_EQ(t.call("POST", "/api/snippets", R"({"name":"x","command":""})").body,
            "{\"error\":\"name and command required\"}\n");
  EXPECT_EQ(t.call("DELETE", "/api/snippets?id=" + id).body, "{\"ok\":true}\n");
  EXPECT_EQ(t.call("DELETE", "/api/snippets").body, "{\"ok\":true}\n");
  EXPECT_EQ(t.call("GET", "/api/state").body.find(id), std::string::npos);
  bool found = false;
  for (const auto& s : t.app().store->Snapshot().Vault.Snippets)
    if (s.ID == id) {
      found = true;
      EXPECT_TRUE(s.Deleted);
      EXPECT_EQ(s.RunCount, 3);
    }
  EXPECT_TRUE(found);

  // Posting a tombstone's identifier brings the record back, as sent.
  r = t.call("POST", "/api/snippets", R"({"id":")" + id + R"(","name":"again","command":"ls"})");
  EXPECT_NE(t.call("GET", "/api/state").body.find("again"), std::string::npos);

  for (const char* route : {"/api/hosts", "/api/snippets"})
    for (const char* method : {"GET", "PUT", "post", "PATCH"}) {
      r = t.call(method, route);
      EXPECT_EQ(r.status, 405) << method << " " << route;
      EXPECT_EQ(r.body, "{\"error\":\"method\"}\n");
    }
}

TEST(Api, WebSocketOriginRule) {
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"", true},
      {"http://127.0.0.1:1", true},
      {"http://127.0.0.1:65535", true},
      {"http://127.0.0.1:", true},
      {"http://localhost:8080", false},
      {"https://127.0.0.1:1", false},
      {"http://127.0.0.10", false},
      {"http://127.0.0.1", false},
      {"null", false},
      {"http://evil.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(originAllowed(c.origin), c.allowed) << c.origin;
}

}  // namespace

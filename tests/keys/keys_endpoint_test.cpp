/*
 * Drives the /api/keys endpoint of the real application over HTTP on a loopback port and checks
 * both the JSON answer and what the store holds afterwards. The suite builds one App in a
 * temporary folder and one listening HttpServer, then serves from a detached thread. Every test
 * reaches the server through call, which opens a fresh connection, sends the app's token and
 * parses the body as JSON. The app and store are shared by all tests, so each test finds keys by
 * the returned id or compares counts before and after instead of assuming an empty store.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <thread>

#include "app/app.h"
#include "app/http_server.h"
#include "ssh/private_key.h"
#include "store/store.h"
#include "tests/keys/key_tools.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

constexpr const char* kPass = "pass phrase";

// status is the HTTP status code and body the parsed JSON. call parses every body, so an answer
// that is not JSON throws from boost::json::parse.
struct Reply {
  int status = 0;
  boost::json::value body;
};

// The real application on a loopback port; the server runs until the process ends.
class KeysEndpoint : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // The app lives in the suite folder and is released into a raw pointer. No code here deletes
    // it, because the serving thread keeps using it.
    auto app = App::NewIn(std::string(48, 'a'), dir_->path() + "/data");
    ASSERT_TRUE(app) << app.error().message();
    app_ = app->release();
    auto server = HttpServer::listen("127.0.0.1", 0);
    ASSERT_TRUE(server) << server.error().message();
    server_ = server->release();
    port_ = server_->address().substr(server_->address().rfind(':') + 1);
    // The thread is detached so setup returns while serve blocks. If an ASSERT above fails, setup
    // returns early and leaves the later pointers null.
    std::thread([] { server_->serve(app_->handler()); }).detach();
  }

  // Each call makes a new io_context and socket and sends an HTTP/1.1 request (version 11), with
  // the port text turned back into a number.
  static Reply call(http::verb method, const std::string& target, const std::string& body = "") {
    boost::asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::stoi(port_))));
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1:" + port_);
    // Every request carries the app's token, so all answers here come from requests that passed
    // the token check.
    req.set("X-Token", app_->token);
    req.body() = body;
    // Sets the body length headers before writing.
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return {int(res.result_int()), boost::json::parse(res.body())};
  }
  static Reply post(const boost::json::object& body) {
    return call(http::verb::post, "/api/keys", boost::json::serialize(body));
  }
  // Reads a store snapshot directly, not over HTTP. Deleted keys stay in this list.
  static std::vector<SSHKey> keys() { return app_->store->Snapshot().Vault.Keys; }
  // Linear search by id. as_string throws if the id in the answer is not a JSON string.
  static std::optional<SSHKey> stored(const boost::json::value& id) {
    for (auto& k : keys())
      if (k.ID == id.as_string()) return k;
    return std::nullopt;
  }
  static std::string str(const Reply& r, const char* key) {
    return std::string(r.body.at(key).as_string());
  }

 protected:
  static inline TempDir* dir_ = nullptr;
  static inline App* app_ = nullptr;
  static inline HttpServer* server_ = nullptr;
  static inline std::string port_;
};

TEST_F(KeysEndpoint, PostWithOnlyANameGeneratesAnEd25519Key) {
  Reply r = post({{"name", "laptop"}});
  ASSERT_EQ(r.status, 200) << boost::json::serialize(r.body);
  std::string pub = str(r, "publicKey");
  EXPECT_TRUE(pub.starts_with("ssh-ed25519 "));
  // The returned line ends with the sent name and a fixed suffix after @, which together form its
  // comment.
  EXPECT_TRUE(pub.ends_with(" laptop@nimbrel"));

  auto k = stored(r.body.at("id"));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Name, "laptop");
  EXPECT_EQ(k->Type, "ssh-ed25519");
  EXPECT_EQ(k->PublicKey, pub);
  EXPECT_EQ(k->Passphrase, "");
  EXPECT_FALSE(k->Deleted);
  EXPECT_GT(k->CreatedAt, 0);
  EXPECT_GE(k->UpdatedAt, k->CreatedAt);
  // Both times are set at creation and stay at most 1000 units apart.
  EXPECT_LE(k->UpdatedAt - k->CreatedAt, 1000);
  EXPECT_TRUE(k->PrivateKey.ends_with("-----\n"));
  // Reading the stored private text back with the same comment must give exactly the public line
  // that was returned.
  auto back = inspectKey(k->PrivateKey, "", "laptop@nimbrel");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->publicLine, pub);
}

TEST_F(KeysEndpoint, ImportStoresTheTrimmedTextWithItsPassphrase) {
  TempDir dir;
  // ssh-keygen's default ECDSA size of 256 bits gives the nistp256 type checked below.
  runIn(dir.path(), std::string("ssh-keygen -q -t ecdsa -a 4 -N '") + kPass + "' -f k");
  std::string text = readText(dir.path() + "/k");
  std::string want = keygenPublic(dir.path(), "k", kPass) + " work";

  // Blank lines, spaces and a tab around the key must be trimmed before storing, so the stored
  // text equals the file.
  Reply r =
      post({{"name", "work"}, {"private", "\n\n  " + text + "\n \t\n"}, {"passphrase", kPass}});
  ASSERT_EQ(r.status, 200) << boost::json::serialize(r.body);
  EXPECT_EQ(str(r, "publicKey"), want);
  auto k = stored(r.body.at("id"));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Type, "ecdsa-sha2-nistp256");
  EXPECT_EQ(k->PublicKey, want);
  EXPECT_EQ(k->PrivateKey, text);  // ssh-keygen ends the file in exactly one line feed
  EXPECT_EQ(k->Passphrase, kPass);
}

TEST_F(KeysEndpoint, ImportOfAPlainPkcs1Key) {
  TempDir dir;
  runIn(dir.path(), "openssl genrsa -traditional -out k 2048 && chmod 600 k");
  std::string text = readText(dir.path() + "/k");
  Reply r = post({{"name", "old"}, {"private", text}});
  ASSERT_EQ(r.status, 200) << boost::json::serialize(r.body);
  EXPECT_EQ(str(r, "publicKey"), keygenPublic(dir.path(), "k") + " old");
  auto k = stored(r.body.at("id"));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Type, "ssh-rsa");
  EXPECT_EQ(k->Passphrase, "");
}

// Each refusal must answer 400 with exactly one error field and leave the key count unchanged. A
// body that is not JSON is answered like a missing name. An empty name is refused even when the
// key and passphrase are valid.
TEST_F(KeysEndpoint, RefusalsStoreNothing) {
  TempDir dir;
  runIn(dir.path(), std::string("ssh-keygen -q -t ed25519 -a 4 -N '") + kPass + "' -f k");
  std::string encrypted = readText(dir.path() + "/k");
  struct Case {
    const char* name;
    std::string body, want;
  } cases[] = {
      {"no name", R"({})", "name required"},
      {"empty name", R"({"name":""})", "name required"},
      {"empty name with a key",
       boost::json::serialize(
           boost::json::object{{"name", ""}, {"private", encrypted}, {"passphrase", kPass}}),
       "name required"},
      {"body that is not JSON", "name=x", "name required"},
      {"no key in the text", R"({"name":"x","private":"hello"})", "ssh: no key found"},
      {"missing passphrase",
       boost::json::serialize(boost::json::object{{"name", "x"}, {"private", encrypted}}),
       "ssh: this private key is passphrase protected"},
      {"wrong passphrase",
       boost::json::serialize(
           boost::json::object{{"name", "x"}, {"private", encrypted}, {"passphrase", "nope"}}),
       "x509: decryption password incorrect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = keys().size();
    Reply r = call(http::verb::post, "/api/keys", c.body);
    EXPECT_EQ(r.status, 400);
    // Comparing serialized forms also proves the answer holds no field besides error.
    EXPECT_EQ(boost::json::serialize(r.body),
              boost::json::serialize(boost::json::object{{"error", c.want}}));
    EXPECT_EQ(keys().size(), before);
  }
}

TEST_F(KeysEndpoint, OtherMethodsAnswer405) {
  // GET, PUT and PATCH on the collection get 405 with the error "method". DELETE is not among them
  // because the last test uses it with an id query.
  for (auto verb : {http::verb::get, http::verb::put, http::verb::patch}) {
    Reply r = call(verb, "/api/keys");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(str(r, "error"), "method");
  }
}

TEST_F(KeysEndpoint, NamesAreTakenAsSentAndEachKeyIsNew) {
  // Names are not trimmed: two spaces are kept and appear as they are before the @ in the comment.
  // An id sent in the body is ignored, and each post gets a fresh id.
  Reply a = post({{"name", "  "}, {"id", "chosen"}}), b = post({{"name", "  "}});
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  EXPECT_NE(a.body.at("id"), b.body.at("id"));
  EXPECT_NE(a.body.at("id"), boost::json::value("chosen"));
  EXPECT_TRUE(str(a, "publicKey").ends_with("   @nimbrel"));
  EXPECT_EQ(stored(a.body.at("id"))->Name, "  ");
}

TEST_F(KeysEndpoint, DeleteLeavesATombstoneAndTheServersReference) {
  Reply r = post({{"name", "used"}});
  ASSERT_EQ(r.status, 200);
  std::string id = str(r, "id");
  Host h;
  h.ID = newID();
  h.Address = "127.0.0.1";
  h.KeyID = id;
  // Puts a host that points at the new key straight into the store, not over HTTP.
  ASSERT_TRUE(app_->store->Update([&](LocalFile& d) { upsert(d.Vault.Hosts, h); }));

  Reply d = call(http::verb::delete_, "/api/keys?id=" + id);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, boost::json::parse(R"({"ok":true})"));
  auto k = stored(r.body.at("id"));
  ASSERT_TRUE(k);
  // Deleting marks the key and keeps it in the vault as a tombstone.
  EXPECT_TRUE(k->Deleted);
  EXPECT_GE(k->UpdatedAt, k->CreatedAt);
  // store->Key no longer returns the key, while the host still holds its id.
  EXPECT_FALSE(app_->store->Key(id));
  EXPECT_EQ(app_->store->Host(h.ID)->KeyID, id);
}

}  // namespace

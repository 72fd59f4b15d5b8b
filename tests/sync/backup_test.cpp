// The backup file out and back in through the API, and files written by the
// independent peer.
#include <gtest/gtest.h>

#include "store/json_codec.h"
#include "store/store.h"
#include "sync/backup.h"
#include "tests/sync/sync_peers.h"

namespace {

// Joins status and body with one space, so a whole answer such as "400 {...}\n" is checked as one
// string.
std::string answer(const HttpAnswer& a) {
  return std::to_string(a.status) + " " + a.body;
}

std::string vaultJSON(Installation& in) {
  return codec::encodeRecord(in.app().store->Snapshot().Vault);
}

// The password travels in the form body. query is appended to the path, so a test can also put a
// password in the address.
HttpAnswer exportWith(Installation& in, const std::string& form, const std::string& query = "") {
  return in.request("POST", "/api/backup/export" + query, form,
                    "application/x-www-form-urlencoded");
}

HttpAnswer importWith(Installation& in, const std::string& password, const std::string& file) {
  return in.request("POST", "/api/backup/import?password=" + password, file, "application/json");
}

// Builds a server record with the given update time; deleted makes it a tombstone, which merging
// compares like any record.
Host server(std::string id, std::string name, std::string address, int64_t at,
            bool deleted = false) {
  Host h;
  h.ID = std::move(id);
  h.Name = std::move(name);
  h.Address = std::move(address);
  h.UpdatedAt = at;
  h.Deleted = deleted;
  return h;
}

Snippet snippet(std::string id, std::string name, std::string command, int64_t at) {
  Snippet s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Command = std::move(command);
  s.UpdatedAt = at;
  return s;
}

// Every test starts with three servers stored as h2, h1, h0, where h0 is a tombstone, plus one
// snippet. That makes four records in an import count.
class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)in.app().store->Update([](LocalFile& d) {
      // Stored out of identifier order, with a tombstone.
      d.Vault.V = 1;
      d.Vault.Hosts = {server("h2", "two", "10.0.0.2", 20), server("h1", "one", "10.0.0.1", 10),
                       server("h0", "", "gone", 5, true)};
      d.Vault.Snippets = {snippet("s1", "up", "uptime", 3)};
    });
  }
  Installation in;
};

TEST_F(Backup, ExportIsTheStoredVaultSealedUnderTheFormPassword) {
  // The form value decodes to "päss word&more": %C3%A4 is the UTF-8 ä, + is a space and %26 is an
  // ampersand kept inside the value. The extra field is ignored.
  auto a = exportWith(in, "password=p%C3%A4ss+word%26more&other=x");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.headers.find("Content-Disposition: attachment; filename=\"nimbrel-backup.json\"\r\n"),
            std::string::npos)
      << a.headers;
  EXPECT_NE(a.headers.find("Content-Type: application/json\r\n"), std::string::npos);
  // A successful export has no trailing line feed, unlike the JSON error answers.
  EXPECT_NE(a.body.back(), '\n');
  auto file = codec::parseFirst(a.body)->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : file) keys.emplace_back(kv.key());
  // The key order of the file is fixed, not just the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "v", "salt", "iter", "blob"}));
  EXPECT_EQ(file["iter"].as_int64(), 310000);
  EXPECT_EQ(file["salt"].as_string().size(), 24u);
  // Exactly the stored vault: its order, its own "v", the tombstone.
  EXPECT_EQ(fromHex(*python({"restore", toHex("p\u00e4ss word&more")}, a.body)), vaultJSON(in));

  // The same password exported twice gives a different salt and blob, so each export draws new
  // random material.
  auto again = exportWith(in, "password=p%C3%A4ss+word%26more");
  auto file2 = codec::parseFirst(again.body)->as_object();
  EXPECT_NE(file["salt"], file2["salt"]);
  EXPECT_NE(file["blob"], file2["blob"]);
}

TEST_F(Backup, PasswordNeverComesFromTheAddress) {
  // The form carries no password, so the file is sealed under the empty password and the query
  // value is not used.
  auto a = exportWith(in, "", "?password=secret");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(fromHex(*python({"restore", ""}, a.body)), vaultJSON(in));
  EXPECT_EQ(answer(importWith(in, "secret", a.body)), "400 {\"error\":\"DECRYPT_FAILED\"}\n");
  // Four items: three servers, the tombstone included, and one snippet.
  EXPECT_EQ(answer(importWith(in, "", a.body)), "200 {\"items\":4}\n");
}

TEST_F(Backup, RoundTripCountsRecordsAndChangesNothing) {
  std::string file = exportWith(in, "password=right").body;
  std::string before = vaultJSON(in);
  // A failed decryption must leave the stored vault untouched.
  EXPECT_EQ(answer(importWith(in, "wrong", file)), "400 {\"error\":\"DECRYPT_FAILED\"}\n");
  EXPECT_EQ(vaultJSON(in), before);
  EXPECT_EQ(answer(importWith(in, "right", file)), "200 {\"items\":4}\n");
  LocalFile d = in.app().store->Snapshot();
  ASSERT_EQ(d.Vault.Hosts.size(), 3u);
  // Importing merges into the vault, and the merge writes servers in identifier order, although
  // they were stored as h2, h1, h0.
  EXPECT_EQ(d.Vault.Hosts[0].ID + d.Vault.Hosts[1].ID + d.Vault.Hosts[2].ID, "h0h1h2");
  // Both sides have h2 at time 20, and the tie goes to the local copy, so the record is unchanged.
  EXPECT_EQ(codec::encodeRecord(d.Vault.Hosts[2]),
            codec::encodeRecord(server("h2", "two", "10.0.0.2", 20)));
}

TEST_F(Backup, FilesThatAreNotBackups) {
  std::string good = exportWith(in, "password=x").body;
  std::string otherCase = good;
  // Only the case of the format value changes, and that alone makes the file unrecognised.
  otherCase.replace(otherCase.find("nimbrel-backup"), 14, "Nimbrel-Backup");
  std::string wrongType = R"({"format":"nimbrel-backup","iter":"many"})";
  // Only the first 16 MiB are read, which cuts this one inside its blob.
  std::string tooLong =
      R"({"format":"nimbrel-backup","blob":")" + std::string(17 << 20, 'A') + "\"}";
  // Each kind of wrong input must give the same NOT_A_BACKUP answer: a wrong format name, a
  // non-integer iteration count, an oversized file, a non-object, an empty object, non-JSON and a
  // truncated file.
  for (const auto& file : {otherCase, wrongType, tooLong, std::string("[1,2,3]"), std::string("{}"),
                           std::string("not json at all"), good.substr(0, good.size() / 2)})
    EXPECT_EQ(answer(importWith(in, "x", file)), "400 {\"error\":\"NOT_A_BACKUP\"}\n")
        << file.substr(0, 80);
  // An unknown action under /api/backup answers 200 with an empty body.
  EXPECT_EQ(answer(in.request("POST", "/api/backup/other", good)), "200 ");
}

TEST_F(Backup, PeerFileWithItsOwnCountMergesIn) {
  // A newer tombstone of "one", a newer copy of "two", an older copy of the
  // snippet and a server this installation does not have.
  VaultData theirs;
  theirs.V = 1;
  theirs.Hosts = {server("h1", "", "10.0.0.1", 11, true), server("h2", "two-new", "10.0.0.2", 21),
                  server("h9", "nine", "10.0.0.9", 1)};
  theirs.Snippets = {snippet("s1", "old", "w", 2)};
  // The peer seals its vault under "pw" with 1000 iterations, passing the password as hex so the
  // bytes arrive exactly.
  auto file = python({"backup", toHex("pw"), "1000"}, codec::encodeRecord(theirs));
  ASSERT_TRUE(file);
  // Four items: the file's own three servers plus one snippet, not the size of the merged vault.
  EXPECT_EQ(answer(importWith(in, "pw", *file)), "200 {\"items\":4}\n");
  auto state = codec::parseFirst(in.request("GET", "/api/state").body)->as_object();
  std::string names;
  for (const auto& h : state["hosts"].as_array())
    names += std::string(h.at("name").as_string()) + ";";
  // Only live servers are listed. h1 is dropped (the tombstone at 11 beats local 10), h2 takes
  // "two-new" (21 beats 20), h9 is new, and h0 stays a tombstone.
  EXPECT_EQ(names, "nine;two-new;");
  // The local snippet at time 3 beats the peer's copy at 2.
  EXPECT_EQ(state["snippets"].as_array().at(0).at("name"), "up");
}

TEST_F(Backup, IterationCountsThatWouldHangAreRefused) {
  auto file = python({"backup", toHex("pw"), "1000"}, "{}");
  ASSERT_TRUE(file);
  std::string huge = *file;
  // "\"iter\": 1000" is 12 characters and depends on the peer writing a space after the colon.
  huge.replace(huge.find("\"iter\": 1000"), 12, "\"iter\": 2000000000");
  auto a = importWith(in, "pw", huge);
  EXPECT_EQ(a.status, 400);
  // The refusal names the count that was refused.
  EXPECT_NE(a.body.find("2000000000"), std::string::npos) << a.body;
}

}  // namespace

// mergeVault record by record: newer wins, local wins ties, tombstones travel,
// lists come out sorted by identifier bytes.
#include <gtest/gtest.h>

#include "store/json_codec.h"
#include "sync/merge.h"

namespace {

// Builds a server record with just the fields the merge compares and a name to tell the copies
// apart.
Host host(std::string id, int64_t at, std::string name, bool deleted = false) {
  Host h;
  h.ID = std::move(id);
  h.UpdatedAt = at;
  h.Name = std::move(name);
  h.Deleted = deleted;
  return h;
}

// "id:name" of each record, in order; a tombstone's name ends in "+".
std::string names(const List<Host>& hosts) {
  // For example, a live "a" named "x" and a tombstone "b" named "y" give "a:x b:y+".
  std::string out;
  for (const auto& h : hosts)
    out += (out.empty() ? "" : " ") + h.ID + ":" + h.Name + (h.Deleted ? "+" : "");
  return out;
}

// Inside one side, a later local duplicate replaces an earlier one whatever its time, while a
// later other duplicate replaces only when strictly newer. Ordering is by raw bytes, so "B" (0x42)
// comes before "a", "a" before "ab", and the two-byte é sorts last.
TEST(MergeVault, RecordByRecord) {
  struct Case {
    const char* what;
    List<Host> local, other;
    std::string want;
  } cases[] = {
      {"one side only, either side", {host("b", 5, "l")}, {host("a", 1, "o")}, "a:o b:l"},
      {"other newer by 1 ms", {host("a", 10, "l")}, {host("a", 11, "o")}, "a:o"},
      {"local newer", {host("a", 11, "l")}, {host("a", 10, "o")}, "a:l"},
      {"tie goes to local", {host("a", 10, "l")}, {host("a", 10, "o")}, "a:l"},
      {"newer remote tombstone", {host("a", 10, "l")}, {host("a", 12, "o", true)}, "a:o+"},
      {"local tombstone beats older live",
       {host("a", 12, "l", true)},
       {host("a", 10, "o")},
       "a:l+"},
      {"newer live record revives a tombstone",
       {host("a", 10, "l", true)},
       {host("a", 12, "o")},
       "a:o"},
      {"later local duplicate wins even when older",
       {host("a", 20, "l1"), host("a", 5, "l2")},
       {},
       "a:l2"},
      {"later local duplicate then compared",
       {host("a", 20, "l1"), host("a", 5, "l2")},
       {host("a", 6, "o")},
       "a:o"},
      {"first of equal other duplicates", {}, {host("a", 7, "o1"), host("a", 7, "o2")}, "a:o1"},
      {"later other duplicate only when newer",
       {},
       {host("a", 7, "o1"), host("a", 8, "o2")},
       "a:o2"},
      {"sorted by bytes, prefix first",
       {host("\xc3\xa9", 1, "l"), host("ab", 1, "l"), host("a", 1, "l")},
       {host("B", 1, "o")},
       "B:o a:l ab:l \xc3\xa9:l"},
      {"self merge sorts and dedupes",
       {host("c", 1, "x"), host("a", 2, "y"), host("c", 1, "x")},
       {host("c", 1, "x"), host("a", 2, "y"), host("c", 1, "x")},
       "a:y c:x"},
  };
  for (const auto& c : cases) {
    VaultData local, other;
    local.Hosts = c.local;
    other.Hosts = c.other;
    // Only the server lists are filled; every other list stays empty.
    EXPECT_EQ(names(mergeVault(local, other).Hosts), c.want) << c.what;
  }
}

TEST(MergeVault, TakesWholeRecordsInEveryListAndWritesVersionOne) {
  VaultData local, other;
  // These versions differ from each other and from the result, which comes out as 1 here.
  local.V = 7;
  other.V = 3;
  Host mine = host("h", 10, "mine");
  mine.Password = "local secret";
  Host theirs = host("h", 11, "theirs");
  theirs.Address = "10.0.0.9";
  theirs.Port = 2222;
  theirs.KeyID = "k";
  local.Hosts = {mine};
  other.Hosts = {theirs};
  auto key = [](std::string id, std::string name, int64_t at) {
    SSHKey k;
    k.ID = std::move(id);
    k.Name = std::move(name);
    k.UpdatedAt = at;
    return k;
  };
  local.Keys = {key("k2", "", 1)};
  // Local k2 at time 1 beats the other's k2 at 0, and k1 exists only on the other side.
  other.Keys = {key("k1", "old", 1), key("k2", "older", 0)};
  Snippet s;
  s.ID = "s";
  s.Command = "uptime";
  s.UpdatedAt = 4;
  other.Snippets = {s};
  PortForward f;
  f.ID = "f";
  f.BindPort = 8080;
  f.UpdatedAt = 9;
  f.Deleted = true;
  local.Forwards = {f};

  VaultData m = mergeVault(local, other);
  EXPECT_EQ(m.V, 1);
  // The newer record is taken whole, so the local password is gone and the other's address, port
  // and key reference all come along.
  EXPECT_EQ(codec::encodeRecord(m.Hosts[0]), codec::encodeRecord(theirs));
  ASSERT_EQ(m.Keys.size(), 2u);
  EXPECT_EQ(m.Keys[0].Name, "old");
  EXPECT_EQ(m.Keys[1].Name, "");
  // Merging the result with an empty vault changes nothing, so a merge is already sorted and free
  // of duplicates.
  EXPECT_EQ(codec::encodeRecord(m), codec::encodeRecord(mergeVault(m, VaultData{})));
  EXPECT_EQ(m.Snippets.at(0).Command, "uptime");
  EXPECT_TRUE(m.Forwards.at(0).Deleted);
}

// With nothing on either side, every list is still written as [] and the version as 1.
TEST(MergeVault, EmptyListsAreWrittenAsEmptyArrays) {
  VaultData nothing;
  EXPECT_EQ(codec::encodeRecord(mergeVault(nothing, nothing)),
            R"({"v":1,"hosts":[],"keys":[],"snippets":[],"forwards":[]})");
}

}  // namespace

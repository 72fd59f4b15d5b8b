/*
 * Tests the store that keeps all settings and vault records in data.bin, sealed with a key in
 * data.key beside it. The first start creates an owner-only directory and file and seeds settings
 * and six snippets, and later starts read back exactly what was saved. Update changes memory first
 * and then writes through a temporary file: a failed write keeps the change in memory and leaves
 * the old file. Opening refuses files it cannot unseal or whose key is unsuitable, without
 * altering them, and a process killed mid-save leaves a file that still opens.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/file_io.h"
#include "platform/protect.h"
#include "store/json_codec.h"
#include "store/store.h"
#include "tests/support/test_dirs.h"

namespace fs = std::filesystem;

namespace {

// Returns nullptr on failure so callers can ASSERT on the result.
std::unique_ptr<Store> open(const std::string& dir) {
  auto s = Store::OpenIn(dir);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

std::string slurp(const std::string& path) {
  // "<missing>" keeps a missing file distinct from an empty one when contents are compared.
  return readFile(path).value_or("<missing>");
}

TEST(Store, FirstStartSeedsOnceAndRestartKeepsEverything) {
  TempDir tmp;
  // Parents a and b do not exist yet, so opening must create the whole path.
  std::string dir = tmp.path() + "/a/b/Nimbrel";
  auto s = open(dir);
  ASSERT_TRUE(s);
  // Masking with perms::all checks for exactly 0700 on the directory and 0600 on the file.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir + "/data.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  LocalFile d = s->Snapshot();
  EXPECT_EQ(d.Vault.V, 1);
  EXPECT_EQ(d.FontSize, 14);
  EXPECT_EQ(d.Theme, "nimbrel");
  ASSERT_EQ(d.Vault.Snippets.size(), 6u);
  std::set<std::string> ids;
  for (const auto& sn : d.Vault.Snippets) {
    ids.insert(sn.ID);
    // All seeded snippets share one timestamp and have six distinct IDs.
    EXPECT_EQ(sn.UpdatedAt, d.Vault.Snippets[0].UpdatedAt);
  }
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(d.Vault.Snippets[5].Command,
            "docker ps -a --format 'table {{.Names}}\\t{{.Status}}\\t{{.Image}}'");
  // The 65 characters count "\t" as a backslash and a letter, not a tab character.
  EXPECT_EQ(d.Vault.Snippets[5].Command.size(), 65u);
  EXPECT_EQ(d.Vault.Snippets[0].Description, "Free space on every mounted filesystem");
  // No host was ever added, so the hosts list is written as null.
  EXPECT_NE(codec::encodeRecord(d).find(R"("hosts":null)"), std::string::npos);

  // Deleting every snippet and restarting brings none back.
  ASSERT_TRUE(s->Update([](LocalFile& f) {
    // Every snippet is tombstoned; since the file now exists, a restart must not seed them again.
    for (auto& sn : f.Vault.Snippets) markDeleted(f.Vault.Snippets, sn.ID);
  }));
  std::string before = codec::encodeRecord(s->Snapshot());
  s.reset();
  auto again = open(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(codec::encodeRecord(again->Snapshot()), before);
}

TEST(Store, LookupsSkipTombstonesAndSnapshotsAreIndependent) {
  TempDir tmp;
  auto s = open(tmp.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Update([](LocalFile& f) {
    Host dead;
    dead.ID = "h";
    dead.Name = "dead";
    dead.Deleted = true;
    Host live = dead;
    live.Name = "live";
    live.Deleted = false;
    f.Vault.Hosts.push_back(dead);
    f.Vault.Hosts.push_back(live);
    Host only = dead;
    only.ID = "gone";
    f.Vault.Hosts.push_back(only);
  }));
  // Two records share ID "h": the lookup skips the tombstone and returns the live one.
  ASSERT_TRUE(s->Host("h"));
  EXPECT_EQ(s->Host("h")->Name, "live");
  EXPECT_FALSE(s->Host("gone"));
  // Lookups are case-sensitive, and a host ID does not match a key.
  EXPECT_FALSE(s->Host("H"));
  EXPECT_FALSE(s->Key("h"));

  LocalFile copy = s->Snapshot();
  // Snapshot returns a copy, so editing it must not reach the store.
  copy.Vault.Hosts[1].Name = "changed";
  copy.Theme = "other";
  EXPECT_EQ(s->Snapshot().Vault.Hosts[1].Name, "live");
  EXPECT_EQ(s->Snapshot().Theme, "nimbrel");
}

TEST(Store, FailedSaveKeepsTheChangeInMemoryAndTheOldFile) {
  TempDir tmp;
  auto s = open(tmp.path());
  ASSERT_TRUE(s);
  std::string path = tmp.path() + "/data.bin";
  std::string old = slurp(path);
  // A folder where the temporary file must go makes every save fail, even for root.
  fs::create_directory(path + ".tmp");
  auto st = s->Update([](LocalFile& f) { f.Theme = "dark"; });
  // The save fails, yet the new theme is already in memory and the file is unchanged.
  EXPECT_FALSE(st);
  EXPECT_EQ(s->Snapshot().Theme, "dark");
  EXPECT_EQ(slurp(path), old);
  fs::remove(path + ".tmp");
  // With the blocking folder gone, an empty update writes the pending change, and a fresh open
  // sees it.
  ASSERT_TRUE(s->Update([](LocalFile&) {}));
  EXPECT_EQ(open(tmp.path())->Snapshot().Theme, "dark");
}

TEST(Store, FilesThatCannotBeOpenedFailAndAreLeftUntouched) {
  TempDir tmp;
  std::string a = tmp.path() + "/a", b = tmp.path() + "/b";
  ASSERT_TRUE(open(a));
  ASSERT_TRUE(open(b));
  std::string sealed = slurp(a + "/data.bin");

  // Each damage is applied to b in turn; opening must fail and leave data.bin exactly as it was.
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"another user's key",
       [&] {
         // a's file with b's key must not open.
         fs::copy_file(a + "/data.bin", b + "/data.bin", fs::copy_options::overwrite_existing);
       }},
      {"a flipped byte",
       [&] {
         std::string bad = sealed;
         // Flipping one bit in the middle of the sealed file must make it unreadable.
         bad[bad.size() / 2] ^= 1;
         ASSERT_TRUE(writeFileAtomic(b + "/data.bin", bad, 0600));
       }},
      {"an empty file", [&] { ASSERT_TRUE(writeFileAtomic(b + "/data.bin", "", 0600)); }},
      {"plain JSON", [&] { ASSERT_TRUE(writeFileAtomic(b + "/data.bin", "{}", 0600)); }},
      {"a key others may read",
       [&] {
         fs::copy_file(a + "/data.bin", b + "/data.bin", fs::copy_options::overwrite_existing);
         fs::copy_file(a + "/data.key", b + "/data.key", fs::copy_options::overwrite_existing);
         // A key file others can read (0644) is refused even though it is the right key.
         chmod((b + "/data.key").c_str(), 0644);
       }},
      {"a missing key",
       [&] {
         fs::copy_file(a + "/data.bin", b + "/data.bin", fs::copy_options::overwrite_existing);
         fs::remove(b + "/data.key");
       }},
  };
  for (const auto& c : cases) {
    c.damage();
    std::string before = slurp(b + "/data.bin");
    auto s = Store::OpenIn(b);
    EXPECT_FALSE(s) << c.name;
    EXPECT_EQ(slurp(b + "/data.bin"), before) << c.name;
  }
}

TEST(Store, MissingKeysKeepZeroValuesWithoutDefaults) {
  TempDir tmp;
  ASSERT_TRUE(open(tmp.path()));
  // A file sealed directly without the store has no theme, font size or snippets, and nothing is
  // filled in on open; "ID" still matches through case-blind reading.
  auto sealed = protect(tmp.path() + "/data.key", R"({"vault":{"v":1,"hosts":[{"ID":"h1"}]}})");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(writeFileAtomic(tmp.path() + "/data.bin", *sealed, 0600));
  auto s = open(tmp.path());
  ASSERT_TRUE(s);
  LocalFile d = s->Snapshot();
  EXPECT_EQ(d.Theme, "");
  EXPECT_EQ(d.FontSize, 0);
  EXPECT_EQ(d.Vault.Snippets.size(), 0u);
  ASSERT_TRUE(s->Host("h1"));
}

// A process saving in a loop is killed at random instants; the file must
// always open afterwards, holding one of the complete versions.
TEST(Store, SurvivesKillDuringSave) {
  TempDir tmp;
  ASSERT_TRUE(open(tmp.path()));
  // A fixed seed gives the same kill delays, between 2 and 32 ms, on every run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child saves forever, so only the kill below should end it; exit code 3 means it could
    // not open the store.
    if (pid == 0) {
      auto s = Store::OpenIn(tmp.path());
      if (!s) _exit(3);
      for (int i = 0;; ++i)
        (void)(*s)->Update([i](LocalFile& f) {
          Host h;
          h.ID = newID();
          // Names from 0 to 699 characters change the file size between saves.
          h.Name = std::string(size_t(i % 700), 'x');
          f.Vault.Hosts.push_back(h);
          f.FontSize = i;
        });
    }
    usleep(2000 + rng() % 30000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit means the child failed before the loop, so the round proves nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process ended on its own in round " << round;
    auto s = Store::OpenIn(tmp.path());
    // Every round the store must open, whichever save the kill interrupted.
    ASSERT_TRUE(s) << "round " << round << ": " << s.error().message();
  }
}

}  // namespace

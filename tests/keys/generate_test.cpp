#include <gtest/gtest.h>

#include "ssh/private_key.h"
#include "tests/keys/key_tools.h"

namespace {

TEST(GenerateEd25519, OpensshReadsTheKeyItsPublicHalfAndComment) {
  TempDir dir;
  auto key = generateEd25519("laptop@nimbrel");
  ASSERT_TRUE(key) << key.error().message();
  writeText(dir.path() + "/id", key->privateKey);

  EXPECT_EQ(keygenPublic(dir.path(), "id"), typeAndBlob(key->publicLine));
  EXPECT_TRUE(key->publicLine.starts_with("ssh-ed25519 "));
  EXPECT_TRUE(key->publicLine.ends_with(" laptop@nimbrel"));
  // The comment lives inside the private key as well.
  EXPECT_NE(runIn(dir.path(), "ssh-keygen -l -f id").find(" laptop@nimbrel "), std::string::npos);
  // OpenSSH rewrites an unencrypted key unchanged when it sets a passphrase, which
  // it refuses for a key whose check-ints or padding are wrong.
  runIn(dir.path(), "ssh-keygen -q -p -N 'new pass' -f id");
  EXPECT_EQ(keygenPublic(dir.path(), "id", "new pass"), typeAndBlob(key->publicLine));
}

TEST(GenerateEd25519, ArmourIsOpensshsOwn) {
  auto key = generateEd25519("c");
  ASSERT_TRUE(key);
  const std::string& t = key->privateKey;
  EXPECT_TRUE(t.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(t.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  std::istringstream lines(t);
  std::vector<std::string> body;
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("-----")) body.push_back(line);
  ASSERT_GE(body.size(), 2u);
  for (size_t i = 0; i + 1 < body.size(); ++i) EXPECT_EQ(body[i].size(), 64u) << i;
  EXPECT_LE(body.back().size(), 64u);
}

TEST(GenerateEd25519, EachKeyIsNewAndReadsBackThroughImport) {
  auto a = generateEd25519("a"), b = generateEd25519("a");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->publicLine, b->publicLine);
  EXPECT_NE(a->privateKey, b->privateKey);

  auto info = inspectKey(a->privateKey, "", "other");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->type, "ssh-ed25519");
  EXPECT_EQ(info->publicLine, typeAndBlob(a->publicLine) + " other");
  auto loaded = loadPrivateKey(a->privateKey, "");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(ssh_key_is_private(loaded->get()));
}

}  // namespace

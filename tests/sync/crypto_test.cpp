// Keys, sealed blobs and their text form, checked against published vectors
// and against the independent peer in tests/sync/peer.py.
#include <gtest/gtest.h>

#include "sync/base64.h"
#include "sync/blob.h"
#include "sync/gzip.h"
#include "sync/vault_keys.h"
#include "tests/sync/sync_peers.h"

namespace {

// Records a failure without ending the test, and gives an empty string then, so the comparison
// that follows also fails visibly.
std::string pythonOK(const std::vector<std::string>& args, std::string_view input = "") {
  auto out = python(args, input);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out.value_or("");
}

// Turns a result into text so expectations can compare errors as strings; "(success)" cannot be
// confused with an error message.
std::string errorOf(const Result<std::string>& r) {
  return r ? "(success)" : r.error().message();
}

// Each case derives 64 bytes and compares them as lowercase hex.
TEST(Pbkdf2, PublishedVectors) {
  struct Case {
    std::string password, salt;
    int iterations;
    std::string hex;
  } cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d7"
       "7"
       "ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c"
       "9"
       "b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    auto key = pbkdf2Sha256(c.password, c.salt, c.iterations, 64);
    ASSERT_TRUE(key);
    EXPECT_EQ(toHex(*key), c.hex) << c.password;
  }
}

// The cases cover whitespace around the address, mixed case, non-ASCII spaces and letters, and an
// empty password. Both inputs go to the peer as hex, so it sees the exact bytes.
TEST(DeriveKeys, MatchesIndependentDerivation) {
  struct Case {
    std::string email, password;
  } cases[] = {
      {"user@example.com", "correct horse"},
      {"  \tMiXed.Case@Example.COM \n", "correct horse"},
      {"\u00a0\u3000\u00c4rger@B\u00dcRO.de\u2003", "p\u00e4ss w\u00f6rd "},
      {"a@b.c", ""},
  };
  for (const auto& c : cases) {
    auto keys = deriveKeys(c.email, c.password);
    ASSERT_TRUE(keys);
    EXPECT_EQ(toHex(keys->enc) + " " + toHex(keys->auth),
              pythonOK({"derive", toHex(c.email), toHex(c.password)}))
        << c.email;
  }
}

// Surrounding whitespace, including a no-break space, and letter case are dropped from the
// address. A trailing space in the password still changes both keys.
TEST(DeriveKeys, NormalisesTheAddressButNotThePassword) {
  auto plain = deriveKeys("user@example.com", "secret pass");
  auto dressed = deriveKeys(" \tUSER@Example.Com\u00a0", "secret pass");
  auto trailing = deriveKeys("user@example.com", "secret pass ");
  ASSERT_TRUE(plain && dressed && trailing);
  EXPECT_EQ(plain->enc, dressed->enc);
  EXPECT_EQ(plain->auth, dressed->auth);
  EXPECT_NE(plain->enc, trailing->enc);
  EXPECT_NE(plain->auth, trailing->auth);
  // Both keys differ from the plain 32-byte PBKDF2 output over the password and the prefixed
  // address, so derivation goes past that single step.
  auto master = pbkdf2Sha256("secret pass", "tarvok-v1:user@example.com", kSyncIterations, 32);
  ASSERT_TRUE(master);
  EXPECT_EQ(plain->enc.size(), 32u);
  EXPECT_NE(plain->enc, plain->auth);
  EXPECT_NE(plain->enc, *master);
  EXPECT_NE(plain->auth, *master);
}

// "+/+/" checks the standard alphabet. The bad inputs cover missing or extra padding, padding in
// the middle, line ends, spaces and URL-safe characters.
TEST(Base64, StandardAlphabetWithStrictPadding) {
  struct Case {
    std::string bytes, text;
  } known[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& c : known) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
  for (std::string bad : {"Zg", "Zg=", "Z===", "====", "=Zg=", "Zg==Zg==", "Zm9v\n", "Zm 9v",
                          "Zm9-", "Zm9_", "Zm8=\r\n"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

class Blob : public ::testing::Test {
 protected:
  // A 32-byte key holding the bytes 00 through 1f.
  std::string key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::string plaintext = R"({"v":1,"hosts":[{"id":"h","name":"web <&> \u00fc"}]})";
};

TEST_F(Blob, SealedHereOpensInThePeerAndBack) {
  auto one = sealBlob(key, plaintext);
  auto two = sealBlob(key, plaintext);
  ASSERT_TRUE(one && two);
  // Two seals of the same text differ, yet each one opens both here and in the peer.
  EXPECT_NE(*one, *two);
  for (const auto& b : {*one, *two}) {
    EXPECT_EQ(pythonOK({"open", toHex(key)}, b), toHex(plaintext));
    EXPECT_EQ(openBlob(key, b), plaintext);
  }
  // The peer writes each "|"-separated piece as its own gzip member.
  auto theirs = pythonOK({"seal", toHex(key)}, "first member|second|third");
  EXPECT_EQ(openBlob(key, theirs), "first membersecondthird");
}

TEST_F(Blob, AnythingNotAuthenticIsDecryptFailed) {
  auto sealed = sealBlob(key, plaintext);
  ASSERT_TRUE(sealed);
  std::string raw = *base64Decode(*sealed);
  // First nonce byte, a ciphertext byte, last tag byte.
  for (size_t at : {size_t(0), size_t(11), size_t(12), raw.size() / 2, raw.size() - 1}) {
    std::string changed = raw;
    changed[at] ^= 0x01;
    EXPECT_EQ(errorOf(openBlob(key, base64Encode(changed))), "DECRYPT_FAILED") << at;
  }
  std::string otherKey = key;
  // A key differing only in the top bit of its last byte must be refused.
  otherKey[31] ^= 0x80;
  EXPECT_EQ(errorOf(openBlob(otherKey, *sealed)), "DECRYPT_FAILED");
  // Invalid base64, a dropped first character, only the first 27 bytes, and empty text all give
  // the same error as tampering.
  for (std::string text : {std::string("not base64!"), sealed->substr(1),
                           base64Encode(raw.substr(0, 27)), std::string()})
    EXPECT_EQ(errorOf(openBlob(key, text)), "DECRYPT_FAILED") << text;
}

TEST_F(Blob, AuthenticButDamagedContentGivesTheDecompressorsText) {
  // The compressed member is the base for a cut-off copy, which loses its last 4 bytes, and a copy
  // with bytes appended.
  std::string member = *gzipCompress(plaintext);
  // Four bytes that only begin a gzip header.
  std::string damaged[] = {"this is not gzip", "", std::string("\x1f\x8b\x08\x00", 4),
                           member.substr(0, member.size() - 4), member + "trailing junk"};
  for (const auto& inner : damaged) {
    // The peer seals the bytes as they are, so only the gzip layer is wrong.
    std::string err = errorOf(openBlob(key, pythonOK({"sealraw", toHex(key)}, inner)));
    // The damage is inside an authentic seal, so the error comes from the decompressor and keeps
    // its "gzip: " prefix.
    EXPECT_TRUE(err.starts_with("gzip: ")) << toHex(inner) << ": " << err;
  }
}

// A 20-byte key fails both sealing and opening with the cipher's own message. 16- and 24-byte keys
// work in both directions.
TEST_F(Blob, KeyOfAnUnusableLengthIsTheCiphersError) {
  std::string shortKey(20, 'k');
  EXPECT_NE(errorOf(sealBlob(shortKey, plaintext)).find("invalid key size 20"), std::string::npos);
  auto sealed = sealBlob(key, plaintext);
  ASSERT_TRUE(sealed);
  EXPECT_NE(errorOf(openBlob(shortKey, *sealed)).find("invalid key size 20"), std::string::npos);
  for (size_t n : {16, 24}) {
    std::string k(n, 'k');
    auto b = sealBlob(k, plaintext);
    ASSERT_TRUE(b);
    EXPECT_EQ(openBlob(k, *b), plaintext);
  }
}

}  // namespace

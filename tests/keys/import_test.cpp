/*
 * Checks that keys written by ssh-keygen and openssl in many forms, plain and
 * passphrase-protected, are read by inspectKey and loadPrivateKey with the type and public line
 * that a reference tool reports. Each Format row holds a shell command that writes the key to a
 * file named k in a fresh temporary folder. The test runs that command, asks the reference for the
 * public line, then compares it with what inspectKey and loadPrivateKey give. The reference is
 * ssh-keygen -y, or python3-cryptography for rows that choose it. DSA rows reuse one parameter
 * file made once per suite, reached through the DSA_PARAM shell variable set before each command.
 */
#include <gtest/gtest.h>

#include "ssh/private_key.h"
#include "tests/keys/key_tools.h"

namespace {

// The same phrase goes to each generator that encrypts and to the readers. It holds a space, so
// every shell use wraps it in single quotes.
constexpr const char* kPass = "pass phrase";

// Picks which tool gives the expected public line. Only the PKCS#8 Ed25519 rows use Cryptography.
enum class Judge { Keygen, Cryptography };

// One key form under test. The name becomes the instance name, the passphrase is empty for
// unencrypted rows, and type is the string the key must report in every check.
struct Format {
  const char* name;
  std::string make;  // shell command writing the key to the file k
  std::string passphrase;
  const char* type;
  // Rows that leave judge out get ssh-keygen as the reference.
  Judge judge = Judge::Keygen;
};

// DSA parameters take a while to find; one set serves every DSA case.
class ImportFormats : public ::testing::TestWithParam<Format> {
 public:
  // Runs once before the first row. Finding 1024-bit DSA parameters is slow, so the three DSA rows
  // share this one file.
  static void SetUpTestSuite() {
    shared_ = new TempDir;
    runIn(shared_->path(), "openssl dsaparam -out dsa.param 1024");
  }
  static void TearDownTestSuite() { delete shared_; }
  // The path is absolute, so commands running in a row's own folder can still reach the shared
  // parameters.
  static std::string dsaParam() { return shared_->path() + "/dsa.param"; }

 private:
  static inline TempDir* shared_ = nullptr;
};

// Used by the genpkey rows, which take the phrase through -pass.
std::string passArg() {
  return std::string(" -pass pass:'") + kPass + "'";
}
// Used by the genrsa, ec and dsa rows, which take the output phrase through -passout.
std::string passoutArg() {
  return std::string(" -passout pass:'") + kPass + "'";
}
// These are ssh-keygen flags: -a 4 asks for only four key derivation rounds, and -N sets the new
// passphrase.
std::string newPass() {
  return std::string(" -a 4 -N '") + kPass + "'";
}

std::vector<Format> formats() {
  // Prefix for the DSA rows that writes a DSA key to g. The shell expands ${DSA_PARAM} from the
  // assignment the test puts in front of each command. Pkcs8Dsa keeps gendsa's output as it is,
  // while Dsa and DsaLegacyAes256 rewrite it through openssl dsa.
  std::string gendsa = "openssl gendsa -out g ${DSA_PARAM} && ";
  return {
      {"OpensshEd25519", "ssh-keygen -q -t ed25519 -N '' -C orig -f k", "", "ssh-ed25519"},
      {"OpensshRsa", "ssh-keygen -q -t rsa -b 2048 -N '' -f k", "", "ssh-rsa"},
      {"OpensshP256", "ssh-keygen -q -t ecdsa -b 256 -N '' -f k", "", "ecdsa-sha2-nistp256"},
      {"OpensshP384", "ssh-keygen -q -t ecdsa -b 384 -N '' -f k", "", "ecdsa-sha2-nistp384"},
      {"OpensshP521", "ssh-keygen -q -t ecdsa -b 521 -N '' -f k", "", "ecdsa-sha2-nistp521"},
      {"OpensshEd25519Aes256Ctr", "ssh-keygen -q -t ed25519 -Z aes256-ctr" + newPass() + " -f k",
       kPass, "ssh-ed25519"},
      {"OpensshRsaAes256Cbc", "ssh-keygen -q -t rsa -b 2048 -Z aes256-cbc" + newPass() + " -f k",
       kPass, "ssh-rsa"},
      {"OpensshP521Aes256Ctr", "ssh-keygen -q -t ecdsa -b 521" + newPass() + " -f k", kPass,
       "ecdsa-sha2-nistp521"},
      {"Pkcs1Rsa", "openssl genrsa -traditional -out k 2048", "", "ssh-rsa"},
      {"Pkcs1RsaLegacyAes256",
       "openssl genrsa -traditional -aes256" + passoutArg() + " -out k 2048", kPass, "ssh-rsa"},
      {"Pkcs1RsaLegacyDes3", "openssl genrsa -traditional -des3" + passoutArg() + " -out k 2048",
       kPass, "ssh-rsa"},
      {"Pkcs8Rsa", "openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048 -out k", "",
       "ssh-rsa"},
      {"Pkcs8P256", "openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out k", "",
       "ecdsa-sha2-nistp256"},
      {"Pkcs8P521Encrypted",
       "openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-521 -aes256" + passArg() +
           " -out k",
       kPass, "ecdsa-sha2-nistp521"},
      {"Pkcs8RsaEncrypted",
       "openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048 -aes-128-cbc" + passArg() +
           " -out k",
       kPass, "ssh-rsa"},
      {"Pkcs8Ed25519", "openssl genpkey -algorithm ed25519 -out k", "", "ssh-ed25519",
       Judge::Cryptography},
      {"Pkcs8Ed25519Encrypted",
       "openssl genpkey -algorithm ed25519 -aes256" + passArg() + " -out k", kPass, "ssh-ed25519",
       Judge::Cryptography},
      {"Pkcs8Dsa", gendsa + "mv g k", "", "ssh-dss"},
      {"Sec1P384", "openssl ecparam -name secp384r1 -genkey -noout -out k", "",
       "ecdsa-sha2-nistp384"},
      {"Sec1P256LegacyAes256",
       "openssl ecparam -name prime256v1 -genkey -noout | openssl ec -aes256" + passoutArg() +
           " -out k",
       kPass, "ecdsa-sha2-nistp256"},
      {"Dsa", gendsa + "openssl dsa -in g -out k", "", "ssh-dss"},
      {"DsaLegacyAes256", gendsa + "openssl dsa -in g -aes256" + passoutArg() + " -out k", kPass,
       "ssh-dss"},
  };
}

TEST_P(ImportFormats, TypeAndPublicLineMatchTheReference) {
  const Format& f = GetParam();
  TempDir dir;
  // DSA_PARAM is set for every row, though only DSA rows read it. The chmod 600 is needed because
  // ssh-keygen refuses private key files that others can read.
  runIn(dir.path(), "DSA_PARAM='" + dsaParam() + "'; " + f.make + " && chmod 600 k");
  std::string text = readText(dir.path() + "/k");
  std::string want = f.judge == Judge::Keygen ? keygenPublic(dir.path(), "k", f.passphrase)
                                              : cryptographyPublic(dir.path(), "k", f.passphrase);
  // Checks the reference itself first, so a failed tool or a key of another type stops the row
  // here.
  ASSERT_TRUE(want.starts_with(std::string(f.type) + " ")) << want;

  // The comment "work" is appended after the type and blob, so the expected line is the reference
  // plus " work".
  auto info = inspectKey(text, f.passphrase, "work");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->type, f.type);
  EXPECT_EQ(info->publicLine, want + " work");

  // This is a second path through the code. Loading must yield a private libssh key whose type
  // name is the same string.
  auto key = loadPrivateKey(text, f.passphrase);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(ssh_key_is_private(key->get()));
  EXPECT_STREQ(ssh_key_type_to_char(ssh_key_type(key->get())), f.type);
}

// The lambda names each instance after its row, for example .../Pkcs1Rsa. Instance names must be
// unique and made only of letters, digits and underscores, which every row name keeps.
INSTANTIATE_TEST_SUITE_P(Keys, ImportFormats, ::testing::ValuesIn(formats()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImportText, OnlyTheFirstKeyBlockCountsAndTextAroundItIsIgnored) {
  TempDir dir;
  runIn(dir.path(), "ssh-keygen -q -t ed25519 -N '' -f a && ssh-keygen -q -t ed25519 -N '' -f b");
  std::string a = readText(dir.path() + "/a"), b = readText(dir.path() + "/b");
  // Key a follows text that has a CRLF and a blank line, and key b follows more text. The expected
  // line comes from a alone, so the reader must skip the leading text and stop after the first
  // block.
  auto info = inspectKey("pasted from my notes:\r\n\n" + a + "\nand the other one\n" + b, "", "x");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->publicLine, keygenPublic(dir.path(), "a") + " x");
}

}  // namespace

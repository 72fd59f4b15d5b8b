#include <gtest/gtest.h>

#include "ssh/private_key.h"
#include "tests/keys/key_tools.h"

namespace {

constexpr const char* kPass = "pass phrase";

// Rewrites the OpenSSH key in file k as python's bytes expression EDIT (over b)
// says, and writes the result to file out.
std::string editOpenssh(const std::string& edit, const std::string& out) {
  return "/usr/bin/python3 -c \"import base64; t = open('plain').read().splitlines(); "
         "b = base64.b64decode(''.join(t[1:-1])); b = " +
         edit + "; open('" + out +
         "', 'w').write('-----BEGIN OPENSSH PRIVATE KEY-----\\n' + "
         "base64.b64encode(b).decode() + '\\n-----END OPENSSH PRIVATE KEY-----\\n')\"";
}

class ImportErrors : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::string pass = std::string("'") + kPass + "'";
    runIn(dir_->path(),
          "ssh-keygen -q -t ed25519 -N '' -f plain && "
          "ssh-keygen -q -t ed25519 -a 4 -N " +
              pass +
              " -f ctr && "
              "ssh-keygen -q -t ed25519 -a 4 -N " +
              pass +
              " -Z aes256-gcm@openssh.com -f gcm && "
              "ssh-keygen -q -t ed25519 -a 4 -N " +
              pass +
              " -Z chacha20-poly1305@openssh.com -f chacha && "
              "openssl genrsa -traditional -out pkcs1 1024 && "
              "openssl genrsa -traditional -aes256 -passout pass:" +
              pass +
              " -out legacy 1024 && "
              "openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:" +
              pass +
              " -out pkcs8enc && "
              "openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:secp256k1 -out k1 && " +
              // The key type renamed in both its public and private halves.
              editOpenssh("b.replace(b'ssh-ed25519', b'ssh-ed25518')", "unhandled") + " && " +
              // Magic (15), cipher and KDF "none" (16), empty KDF options (4), key count (4),
              // the Ed25519 public blob (4 + 51) and the section length (4) come first.
              editOpenssh("b[:98] + bytes([b[98] ^ 1]) + b[99:]", "checkint") + " && " +
              editOpenssh("b[:60]", "truncated"));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string file(const std::string& name) { return readText(dir_->path() + "/" + name); }

 private:
  static inline TempDir* dir_ = nullptr;
};

TEST_F(ImportErrors, EachRefusalHasItsOwnText) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string text, passphrase, want;
  } cases[] = {
      {"plain text", "just some text\n", "", "ssh: no key found"},
      {"block without its end", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n", "", "ssh: no key found"},
      {"body that is not base64",
       "-----BEGIN RSA PRIVATE KEY-----\n*\n-----END RSA PRIVATE KEY-----", "",
       "ssh: no key found"},
      {"OpenSSH encrypted, no passphrase", file("ctr"), "",
       "ssh: this private key is passphrase protected"},
      {"OpenSSH encrypted, wrong passphrase", file("ctr"), "wrong",
       "x509: decryption password incorrect"},
      {"legacy PEM, no passphrase", file("legacy"), "",
       "ssh: this private key is passphrase protected"},
      {"legacy PEM, wrong passphrase", file("legacy"), "wrong",
       "x509: decryption password incorrect"},
      {"encrypted PKCS#8, no passphrase", file("pkcs8enc"), "",
       "ssh: this private key is passphrase protected"},
      {"encrypted PKCS#8, wrong passphrase", file("pkcs8enc"), "wrong",
       "x509: decryption password incorrect"},
      {"passphrase for a plain OpenSSH key", file("plain"), kPass,
       "ssh: key is not password protected"},
      {"passphrase for a plain PKCS#1 key", file("pkcs1"), kPass, "ssh: not an encrypted key"},
      {"certificate", cert, "", "ssh: unsupported key type \"CERTIFICATE\""},
      {"certificate before a key", cert + file("plain"), "",
       "ssh: unsupported key type \"CERTIFICATE\""},
      {"block type quoted with escapes",
       "-----BEGIN A \"B\"\\\tKEY-----\nAAAA\n"
       "-----END A \"B\"\\\tKEY-----\n",
       "", "ssh: unsupported key type \"A \\\"B\\\"\\\\\\tKEY\""},
      {"OpenSSH key of another algorithm", file("unhandled"), "", "ssh: unhandled key type"},
      {"OpenSSH check-ints that differ", file("checkint"), "", "ssh: checkint mismatch"},
      {"OpenSSH key cut short", file("truncated"), "", "ssh: malformed OpenSSH private key"},
      {"OpenSSH aes256-gcm, no passphrase", file("gcm"), "",
       "ssh: this private key is passphrase protected"},
      {"OpenSSH aes256-gcm", file("gcm"), kPass,
       "ssh: unknown cipher \"aes256-gcm@openssh.com\", only supports \"aes256-ctr\" or "
       "\"aes256-cbc\""},
      {"OpenSSH chacha20-poly1305", file("chacha"), kPass,
       "ssh: unknown cipher \"chacha20-poly1305@openssh.com\", only supports \"aes256-ctr\" or "
       "\"aes256-cbc\""},
      {"EC key on another curve", file("k1"), "",
       "ssh: only P-256, P-384 and P-521 EC keys are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = inspectKey(c.text, c.passphrase, "work");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), c.want);
    // Authentication reads keys by the same rules.
    auto key = loadPrivateKey(c.text, c.passphrase);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), c.want);
  }
}

}  // namespace

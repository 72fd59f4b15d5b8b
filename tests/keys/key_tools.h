#pragma once
// Keys made by OpenSSH's ssh-keygen and by openssl in a temporary folder, and
// ssh-keygen's view of their public halves, which is what ours must match.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/test_dirs.h"

// Runs a shell command in dir; its standard output, or a failed test step.
inline std::string runIn(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && (" + cmd + ") 2>/dev/null";
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = p ? pclose(p) : -1;
  EXPECT_EQ(status, 0) << cmd;
  return out;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), 0600);
}

// "type base64" of a private key file as ssh-keygen -y prints it.
inline std::string keygenPublic(const std::string& dir, const std::string& file,
                                const std::string& passphrase = "") {
  std::string line = runIn(dir, "ssh-keygen -y -P '" + passphrase + "' -f " + file);
  size_t first = line.find(' ');
  size_t second = line.find_first_of(" \n", first + 1);
  return line.substr(0, second);
}

// The same from python3-cryptography, for key forms that this ssh-keygen cannot
// read (Ed25519 in PKCS#8).
inline std::string cryptographyPublic(const std::string& dir, const std::string& file,
                                      const std::string& passphrase = "") {
  std::string pass = passphrase.empty() ? "None" : "b'" + passphrase + "'";
  std::string line =
      runIn(dir,
            "/usr/bin/python3 -c \"from cryptography.hazmat.primitives import serialization as s; "
            "k = s.load_pem_private_key(open('" +
                file + "', 'rb').read(), " + pass +
                "); "
                "print(k.public_key().public_bytes(s.Encoding.OpenSSH, "
                "s.PublicFormat.OpenSSH).decode())\"");
  return line.substr(0, line.find('\n'));
}

// The first two fields of a public key line.
inline std::string typeAndBlob(const std::string& line) {
  return line.substr(0, line.find(' ', line.find(' ') + 1));
}

/*
 * Starts SSH servers for tests and makes key material with ssh-keygen. Sshd writes an sshd_config
 * in its own temporary folder, with an ed25519 host key and an empty authorized_keys, and runs
 * sshd in the foreground as a Child; AsyncSshServer runs a Python script and learns its port from
 * a file the script writes. Both read their host-key fingerprint from the .pub file beside the
 * key.
 */
#include "tests/support/ssh_peers.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

std::string hostKey(const std::string& dir, const std::string& type = "ed25519") {
  std::string path = dir + "/host_" + type;
  runArgs({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-f", path});
  return path;
}

}  // namespace

KeyPair makeKeyPair(const std::string& type, const std::string& passphrase) {
  TempDir dir;
  std::string path = dir.path() + "/id";
  runArgs({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "test", "-f", path});
  std::string pub = readText(path + ".pub");
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
  return {readText(path), pub};
}

std::string fingerprintOf(const std::string& publicKeyFile) {
  std::string out;
  runArgs({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", publicKeyFile}, &out);
  std::istringstream s(out);
  std::string bits, fp;
  // ssh-keygen -l prints the bit count first, then the fingerprint, so the second word is kept; a
  // failed run gives an empty string.
  s >> bits >> fp;
  return fp;
}

Sshd::Sshd(int ports, int addresses) {
  mkdir("/run/sshd", 0755);
  std::string key = hostKey(dir_.path());
  std::string config;
  for (int i = 0; i < ports; i++) {
    ports_.push_back(freePort());
    config += "Port " + std::to_string(ports_.back()) + "\n";
  }
  for (int a = 1; a <= addresses; a++)
    config += "ListenAddress 127.0.0." + std::to_string(a) + "\n";
  config += "HostKey " + key +
            "\n"
            "PidFile " +
            dir_.path() +
            "/sshd.pid\n"
            "AuthorizedKeysFile " +
            dir_.path() +
            "/authorized_keys\n"
            "PermitRootLogin prohibit-password\n"
            "StrictModes no\nUsePAM no\nUseDNS no\nAllowTcpForwarding yes\n"
            "Subsystem sftp internal-sftp\nSetEnv SHLVL=1\nMaxStartups 200\nMaxSessions 100\n"
            "LogLevel ERROR\n";
  writeText(dir_.path() + "/authorized_keys", "");
  writeText(dir_.path() + "/sshd_config", config);
  proc_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", dir_.path() + "/sshd_config"});
  ok_ = true;
  // ok_ is true only when every port accepted a connection within waitListening's default of 10
  // seconds.
  for (int p : ports_) ok_ = ok_ && waitListening(p);
}

Sshd::~Sshd() {
  stop();
}

void Sshd::stop() {
  // Resetting the Child kills and reaps sshd; a second call does nothing.
  proc_.reset();
}

void Sshd::authorize(const std::string& publicLine) {
  std::string path = dir_.path() + "/authorized_keys";
  writeText(path, readText(path) + publicLine + "\n");
}

std::string Sshd::fingerprint() const {
  return fingerprintOf(dir_.path() + "/host_ed25519.pub");
}

AsyncSshServer::AsyncSshServer(AsyncSshOptions opts) {
  std::string key = hostKey(dir_.path());
  std::string portFile = dir_.path() + "/port";
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   "-W",
                                   "ignore",
                                   NIMBREL_SOURCE_DIR "/tests/support/asyncssh_server.py",
                                   "--host-key",
                                   key,
                                   "--port-file",
                                   portFile,
                                   "--log",
                                   dir_.path() + "/log",
                                   "--password",
                                   opts.password};
  if (opts.kbdintOnly) argv.push_back("--kbdint-only");
  if (opts.noPassword) argv.push_back("--no-password");
  if (opts.refuseSessions) argv.push_back("--refuse-sessions");
  if (!opts.shellHome.empty()) argv.insert(argv.end(), {"--shell-home", opts.shellHome});
  proc_ = std::make_unique<Child>(argv);
  // 500 reads 20 ms apart wait about ten seconds for the port file; port_ stays 0 if it never
  // appears.
  for (int i = 0; i < 500 && port_ == 0; i++) {
    std::string text = readText(portFile);
    if (!text.empty())
      port_ = std::stoi(text);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string AsyncSshServer::fingerprint() const {
  return fingerprintOf(dir_.path() + "/host_ed25519.pub");
}

std::vector<std::string> AsyncSshServer::log() const {
  std::vector<std::string> lines;
  std::istringstream s(readText(dir_.path() + "/log"));
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

void AsyncSshServer::pause(bool stopped) {
  // SIGSTOP freezes the server so a peer that stops answering can be tested; SIGCONT resumes it.
  proc_->kill(stopped ? SIGSTOP : SIGCONT);
}

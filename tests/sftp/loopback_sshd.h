/*
 * Runs a private sshd on the loopback address for tests. The constructor makes a host key and a
 * client key in the given folder, authorizes the client key, and writes a config pointing at those
 * files and at a port the kernel picked. It then starts sshd in the foreground with its log in
 * sshd.log and polls that port until a connection succeeds. The helpers read files, run shell
 * commands, find a loopback port and connect to one. The destructor stops and reaps the server.
 */
#pragma once
// A private OpenSSH server on 127.0.0.1 for the file endpoints: its own host
// key, one client key for root, and the sftp-server subsystem.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace loopback {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int run(const std::string& cmd) {
  return std::system(cmd.c_str());
}

// Binding to port 0 lets the kernel choose an unused loopback port, which is read back with
// getsockname before the socket is closed and the number is handed to sshd.
inline int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Gives -1 when the connect is refused, which the constructor's polling loop relies on.
inline int dial(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

class Sshd {
 public:
  // dir must exist and be empty; everything of the server lives in it.
  explicit Sshd(const std::string& dir) : dir_(dir), port_(freePort()) {
    run("mkdir -p /run/sshd");
    // -N '' makes a key with no passphrase, so sshd and the client can use it without a prompt.
    run("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host_ed25519");
    run("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/client_ed25519");
    // authorized_keys holds only the client public key, and with PermitRootLogin prohibit-password
    // root may log in only by key.
    run("cp " + dir + "/client_ed25519.pub " + dir + "/authorized_keys");
    std::ofstream(dir + "/sshd_config")
        << "ListenAddress 127.0.0.1\nPort " << port_ << "\nHostKey " << dir
        << "/host_ed25519\nPidFile " << dir << "/sshd.pid\nPermitRootLogin prohibit-password\n"
        << "AuthorizedKeysFile " << dir << "/authorized_keys\nStrictModes no\nUsePAM no\n"
        << "UseDNS no\nSetEnv SHLVL=1\nSubsystem sftp /usr/lib/openssh/sftp-server\n";
    // -D keeps sshd in the foreground, so pid_ is the server itself and the destructor can kill
    // and reap it. -e sends the log to standard error, which is opened on sshd.log.
    const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", nullptr, nullptr};
    std::string cfg = dir + "/sshd_config";
    // cfg must stay alive until posix_spawn returns, since argv points into it.
    argv[4] = cfg.c_str();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/sshd.log").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Up to 200 tries, 20 ms apart, is about four seconds. The constructor returns after that even
    // if nothing ever answered.
    for (int i = 0; i < 200; ++i) {
      int s = dial(port_);
      if (s >= 0) {
        close(s);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Sshd() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string clientKeyFile() const { return dir_ + "/client_ed25519"; }
  // "SHA256:…" of the host key, as OpenSSH prints it.
  std::string hostFingerprint() const {
    std::string out = dir_ + "/fp.txt";
    // ssh-keygen -l prints the bit count, then the fingerprint, then more words; only the first
    // two words are read.
    run("ssh-keygen -l -E sha256 -f " + dir_ + "/host_ed25519.pub > " + out);
    std::istringstream in(slurp(out));
    std::string bits, fp;
    in >> bits >> fp;
    return fp;
  }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace loopback

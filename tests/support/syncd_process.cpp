/*
 * Starts the sync service binary as a child process on a free loopback port and reads the chosen
 * port back from its output. stop signals the child and waits up to 20 seconds, killing it if it
 * has not ended.
 */
#include "tests/support/syncd_process.h"

#include <csignal>

Result<SyncdProcess> SyncdProcess::Start(const std::string& binary, const std::string& db,
                                         const std::vector<std::string>& extra) {
  std::vector<std::string> argv{binary, "--listen", "127.0.0.1:0", "--db", db};
  argv.insert(argv.end(), extra.begin(), extra.end());
  SyncdProcess p{std::make_unique<Child>(argv, std::map<std::string, std::string>{}, true)};
  constexpr std::string_view prefix = "listening on 127.0.0.1:";
  auto line = p.child->waitForLine(std::string(prefix), std::chrono::seconds(20));
  if (!line) return failure("nimbrel-syncd did not start: " + p.child->output());
  p.port = uint16_t(std::stoi(line->substr(line->find(prefix) + prefix.size())));
  return p;
}

std::optional<int> SyncdProcess::stop(int signal) {
  child->kill(signal);
  auto status = child->wait(std::chrono::seconds(20));
  if (!status) child->kill(SIGKILL);
  return status;
}

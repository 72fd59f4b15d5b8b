#pragma once
// The byte stream of a connection that runs through a jump host: a
// "direct-tcpip" channel on the jump host's connection, pumped into one end of
// a socket pair whose other end carries the new SSH session.
#include <memory>
#include <string>

#include "platform/error.h"

class SshConn;

struct Tunnel {
  int fd = -1;                 // the session's end, owned by the caller from here on
  std::shared_ptr<void> pump;  // keeps the channel and its pumps alive
};

Result<Tunnel> tunnelThrough(SshConn& jump, const std::string& host, int port);

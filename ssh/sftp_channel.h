#pragma once
// Starts an SFTP client on the "sftp" subsystem of a new session channel.
#include <memory>

#include "platform/error.h"

class SshConn;
class SftpClient;

Result<std::shared_ptr<SftpClient>> startSftp(SshConn& conn);

#pragma once
// An SFTP client on a pooled connection, cached per server by the application.
class SftpClient {};

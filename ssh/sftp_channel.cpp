#include "ssh/sftp_channel.h"

#include "ssh/sftp_client.h"
#include "ssh/ssh_conn.h"

namespace {
class ChannelTransport : public SftpTransport {
 public:
  explicit ChannelTransport(std::unique_ptr<SshChannel> ch) : ch_(std::move(ch)) {}
  Status send(std::string_view bytes) override { return ch_->write(bytes); }
  Result<size_t> recv(char* buf, size_t n) override { return ch_->read(buf, n); }
  void close() override { ch_->close(); }

 private:
  std::unique_ptr<SshChannel> ch_;
};
}  // namespace

Result<std::shared_ptr<SftpClient>> startSftp(SshConn& conn) {
  // Replies to a whole window of reads fit on our side; writes beyond a few
  // chunks wait in the SFTP layer, whose window bounds them anyway.
  ChannelOptions opts;
  opts.readBuffer = 2 * SftpClient::kWindow * SftpClient::kChunk;
  opts.writeBuffer = 4 * SftpClient::kChunk;
  auto ch = conn.openSession(opts);
  if (!ch) return std::unexpected(ch.error());
  if (auto st = (*ch)->subsystem("sftp"); !st) return std::unexpected(st.error());
  return SftpClient::start(std::make_unique<ChannelTransport>(std::move(*ch)));
}

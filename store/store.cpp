/*
 * Keeps the local file in memory behind one mutex and writes it back whole on every change: the
 * record is encoded, passed through protect with a key file beside it, and written atomically with
 * mode 0600. Opening either creates and seeds a new file when none exists, or reads, unprotects
 * and decodes the existing one, and any failure ends the open.
 */
#include "store/store.h"

#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/protect.h"
#include "store/json_codec.h"

namespace {
// Example: "/d/data.bin" gives "/d/data.key"; without a slash the whole path is kept as the
// folder.
std::string keyPathFor(const std::string& dataPath) {
  return dataPath.substr(0, dataPath.rfind('/')) + "/data.key";
}
}  // namespace

Result<std::unique_ptr<Store>> Store::Open() {
  auto dir = dataDir();
  if (!dir) return std::unexpected(dir.error());
  return OpenIn(*dir);
}

Result<std::unique_ptr<Store>> Store::OpenIn(const std::string& dir) {
  if (auto st = makeDirs(dir, 0700); !st) return std::unexpected(st.error());
  std::unique_ptr<Store> s(new Store(dir + "/data.bin"));
  bool missing = false;
  auto bytes = readFile(s->path_, &missing);
  // Only a file that does not exist starts fresh; any other read error is returned, so an
  // unreadable file is never overwritten.
  if (!bytes && missing) {
    s->d_.Vault.V = 1;
    s->d_.FontSize = 14;
    s->d_.Theme = "nimbrel";
    s->seed();
    std::lock_guard lock(s->mu_);
    // saveLocked expects mu_ held; saving at once makes a first start that cannot write fail
    // instead of running unsaved.
    if (auto st = s->saveLocked(); !st) return std::unexpected(st.error());
    return s;
  }
  if (!bytes) return std::unexpected(bytes.error());
  auto plain = unprotect(keyPathFor(s->path_), *bytes);
  if (!plain) return std::unexpected(plain.error());
  // Keys missing from the file keep the defaults of an empty LocalFile, not the seeded values.
  if (auto st = codec::decode(*plain, s->d_); !st) return std::unexpected(st.error());
  return s;
}

void Store::seed() {
  struct Starter {
    const char *name, *command, *description, *folder;
  };
  static const Starter starters[] = {
      {"Disk usage", "df -h", "Free space on every mounted filesystem", "System"},
      {"Top memory processes", "ps aux --sort=-%mem | head -n 15", "", "System"},
      {"Service status", "systemctl status {{service:nginx}} --no-pager", "", "Services"},
      {"Restart service",
       "sudo systemctl restart {{service:nginx}} && systemctl is-active {{service:nginx}}", "",
       "Services"},
      {"Listening ports", "ss -tulpn", "", "Network"},
      {"Docker containers", R"(docker ps -a --format 'table {{.Names}}\t{{.Status}}\t{{.Image}}')",
       "", "Docker"},
  };
  int64_t now = nowMs();
  // push_back does not clear nil, so the list is marked made here.
  d_.Vault.Snippets.nil = false;
  for (const auto& s : starters) {
    Snippet sn;
    sn.ID = newID();
    sn.Name = s.name;
    sn.Command = s.command;
    sn.Description = s.description;
    sn.Folder = s.folder;
    // All starters share one clock reading.
    sn.UpdatedAt = now;
    d_.Vault.Snippets.push_back(std::move(sn));
  }
}

Status Store::saveLocked() {
  auto sealed = protect(keyPathFor(path_), codec::encodeRecord(d_));
  if (!sealed) return std::unexpected(sealed.error());
  return writeFileAtomic(path_, *sealed, 0600);
}

Status Store::Update(const std::function<void(LocalFile&)>& fn) {
  std::lock_guard lock(mu_);
  // If fn throws, the lock is released and nothing is saved.
  fn(d_);
  return saveLocked();
}

LocalFile Store::Snapshot() const {
  std::lock_guard lock(mu_);
  return d_;
}

std::optional<Host> Store::Host(std::string_view id) const {
  std::lock_guard lock(mu_);
  // A deleted record is skipped, so a later live record with the same identifier can still be
  // found.
  for (const auto& h : d_.Vault.Hosts)
    if (h.ID == id && !h.Deleted) return h;
  return std::nullopt;
}

std::optional<SSHKey> Store::Key(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& k : d_.Vault.Keys)
    if (k.ID == id && !k.Deleted) return k;
  return std::nullopt;
}

/*
 * Declares each stored record as a plain struct whose static fields() table pairs a JSON key with
 * a member pointer. The codec walks these tables in order for both writing and reading, so a
 * member without a table entry is never stored. LocalFile nests VaultData and SyncState, and the
 * vault lists use List so that a list never made is written as null.
 */
#pragma once
// The vault records and the local file record. Each record lists its JSON keys
// in order in fields(); store/json_codec.h reads and writes every record from
// that one table, so no record has JSON code of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

// The codec reaches the member of an instance as obj.*member.
template <class R, class M>
struct Field {
  // Written between quotes without escaping, so a key must need none.
  const char* key;
  M R::*member;
};
template <class R, class M>
constexpr Field<R, M> field(const char* key, M R::*member) {
  return {key, member};
}

// A list that remembers whether anything ever made it: written as null while
// it is nil and empty (a list no record was ever put into), as [] otherwise.
template <class T>
struct List : std::vector<T> {
  // Starts true and becomes false through the item constructor, made(), reading a JSON array or
  // upsert; push_back leaves it as it is.
  bool nil = true;
  List() = default;
  // Empty braces still choose the default constructor, so {} stays nil.
  List(std::initializer_list<T> items) : std::vector<T>(items), nil(false) {}
  // An empty list that is written as [] instead of null.
  static List made() {
    List l;
    l.nil = false;
    return l;
  }
};

// The optional members are left out of the written object when absent, while plain strings are
// written even when empty.
struct Host {
  std::string ID, Name, Address;
  int64_t Port = 0;
  std::string Username, Password;
  std::optional<std::string> KeyID;
  std::string GroupName;
  int64_t Color = 0;
  std::string Notes;
  std::optional<std::string> JumpHostID;
  std::string StartupCommand, AgentToken;
  int64_t AgentPort = 0;
  std::string OsHint;
  bool Favorite = false;
  // Milliseconds since the Unix epoch; markDeleted refreshes UpdatedAt.
  int64_t LastConnected = 0, UpdatedAt = 0;
  // A tombstone: deleted records stay in the list and the Store lookups skip them.
  bool Deleted = false;

  // The name shown for a server everywhere: its name, else its address.
  const std::string& Label() const { return Name.empty() ? Address : Name; }

  // Table order is the key order of the written JSON.
  static constexpr auto fields() {
    return std::tuple{field("id", &Host::ID),
                      field("name", &Host::Name),
                      field("address", &Host::Address),
                      field("port", &Host::Port),
                      field("username", &Host::Username),
                      field("password", &Host::Password),
                      field("keyId", &Host::KeyID),
                      field("groupName", &Host::GroupName),
                      field("color", &Host::Color),
                      field("notes", &Host::Notes),
                      field("jumpHostId", &Host::JumpHostID),
                      field("startupCommand", &Host::StartupCommand),
                      field("agentToken", &Host::AgentToken),
                      field("agentPort", &Host::AgentPort),
                      field("osHint", &Host::OsHint),
                      field("favorite", &Host::Favorite),
                      field("lastConnected", &Host::LastConnected),
                      field("updatedAt", &Host::UpdatedAt),
                      field("deleted", &Host::Deleted)};
  }
};

struct SSHKey {
  // These are written with the other members; the store passes the whole encoded file through
  // protect before it reaches disk.
  std::string ID, Name, Type, PublicKey, PrivateKey, Passphrase;
  int64_t CreatedAt = 0, UpdatedAt = 0;
  bool Deleted = false;

  static constexpr auto fields() {
    return std::tuple{field("id", &SSHKey::ID),
                      field("name", &SSHKey::Name),
                      field("type", &SSHKey::Type),
                      field("publicKey", &SSHKey::PublicKey),
                      field("privateKey", &SSHKey::PrivateKey),
                      field("passphrase", &SSHKey::Passphrase),
                      field("createdAt", &SSHKey::CreatedAt),
                      field("updatedAt", &SSHKey::UpdatedAt),
                      field("deleted", &SSHKey::Deleted)};
  }
};

struct Snippet {
  std::string ID, Name, Command, Description, Folder;
  bool Favorite = false;
  int64_t RunCount = 0, UpdatedAt = 0;
  bool Deleted = false;

  static constexpr auto fields() {
    return std::tuple{field("id", &Snippet::ID),
                      field("name", &Snippet::Name),
                      field("command", &Snippet::Command),
                      field("description", &Snippet::Description),
                      field("folder", &Snippet::Folder),
                      field("favorite", &Snippet::Favorite),
                      field("runCount", &Snippet::RunCount),
                      field("updatedAt", &Snippet::UpdatedAt),
                      field("deleted", &Snippet::Deleted)};
  }
};

struct PortForward {
  std::string ID, HostID, Name, Type;
  int64_t BindPort = 0;
  std::string DestHost;
  int64_t DestPort = 0;
  bool AutoStart = false;
  int64_t UpdatedAt = 0;
  bool Deleted = false;

  static constexpr auto fields() {
    return std::tuple{field("id", &PortForward::ID),
                      field("hostId", &PortForward::HostID),
                      field("name", &PortForward::Name),
                      field("type", &PortForward::Type),
                      field("bindPort", &PortForward::BindPort),
                      field("destHost", &PortForward::DestHost),
                      field("destPort", &PortForward::DestPort),
                      field("autoStart", &PortForward::AutoStart),
                      field("updatedAt", &PortForward::UpdatedAt),
                      field("deleted", &PortForward::Deleted)};
  }
};

struct VaultData {
  int64_t V = 0;
  List<Host> Hosts;
  List<SSHKey> Keys;
  List<Snippet> Snippets;
  List<PortForward> Forwards;

  // Example: a vault whose key list was never made keeps "keys":null through a save and a reload.
  static constexpr auto fields() {
    return std::tuple{field("v", &VaultData::V), field("hosts", &VaultData::Hosts),
                      field("keys", &VaultData::Keys), field("snippets", &VaultData::Snippets),
                      field("forwards", &VaultData::Forwards)};
  }
};

// Reading folds letter case only, so an underscore in these keys must still match exactly.
struct SyncState {
  std::string Email, Token, Key;
  int64_t Version = 0, LastSync = 0;
  std::string CloudURL;

  static constexpr auto fields() {
    return std::tuple{field("email", &SyncState::Email),     field("token", &SyncState::Token),
                      field("key", &SyncState::Key),         field("version", &SyncState::Version),
                      field("last_sync", &SyncState::LastSync),
                      field("cloud_url", &SyncState::CloudURL)};
  }
};

struct KnownHost {
  std::string HostPort, KeyType, Fingerprint;

  static constexpr auto fields() {
    return std::tuple{field("host_port", &KnownHost::HostPort),
                      field("key_type", &KnownHost::KeyType),
                      field("fingerprint", &KnownHost::Fingerprint)};
  }
};

// The root record of data.bin: Store holds one in memory and encodes it whole on each save.
struct LocalFile {
  VaultData Vault;
  SyncState Sync;
  List<KnownHost> KnownHosts;
  // A newly created store sets 14; a file without the key reads as 0.
  int64_t FontSize = 0;
  std::string Theme;

  static constexpr auto fields() {
    return std::tuple{field("vault", &LocalFile::Vault), field("sync", &LocalFile::Sync),
                      field("known_hosts", &LocalFile::KnownHosts),
                      field("font_size", &LocalFile::FontSize), field("theme", &LocalFile::Theme)};
  }
};

// A new random version-4 UUID, 36 lower-case characters.
std::string newID();
// Wall-clock milliseconds since the Unix epoch.
int64_t nowMs();

/*
 * Talks to the sync service. Sign-in derives the account keys and trades the auth key for a token.
 * A sync downloads the sealed vault, opens it and merges it into the local one, then seals the
 * result and uploads it against the version it was based on. Account state lives in the store:
 * every method reads it from a snapshot and writes it through Update, so no lock is held across a
 * request.
 */
#include "sync/syncer.h"

#include "platform/desktop.h"
#include "store/store.h"
#include "sync/base64.h"
#include "sync/blob.h"
#include "sync/merge.h"
#include "sync/vault_keys.h"

namespace {

// Answers are read up to 4 MiB; a longer body is cut short by the HTTP client.
constexpr size_t kMaxAnswer = 4 * 1024 * 1024;
constexpr int kAttempts = 4;

#if defined(_WIN32)
constexpr std::string_view kSystemName = "Windows";
#elif defined(__APPLE__)
constexpr std::string_view kSystemName = "macOS";
#else
constexpr std::string_view kSystemName = "Linux";
#endif

struct TokenAnswer {
  std::string Token;
  static constexpr auto fields() { return std::tuple{field("token", &TokenAnswer::Token)}; }
};
struct VaultAnswer {
  int64_t Version = 0;
  std::string Blob;
  static constexpr auto fields() {
    return std::tuple{field("version", &VaultAnswer::Version), field("blob", &VaultAnswer::Blob)};
  }
};
struct VersionAnswer {
  int64_t Version = 0;
  static constexpr auto fields() { return std::tuple{field("version", &VersionAnswer::Version)}; }
};
struct ErrorAnswer {
  std::string Error;
  static constexpr auto fields() { return std::tuple{field("error", &ErrorAnswer::Error)}; }
};

// An answer that is not a JSON object counts as one with no keys; a member of
// another type than expected counts as missing.
template <class T>
T readAnswer(std::string_view body) {
  // The decode status is ignored, so missing members keep their defaults, empty text or zero.
  T out;
  (void)codec::decode(body, out);
  return out;
}

std::unexpected<Error> code(std::string_view text) {
  return failure(std::string(text));
}

}  // namespace

std::string deviceName() {
  return std::string(kSystemName) + " " + hostName();
}

Syncer::Syncer(Store& store, std::chrono::milliseconds timeout)
    : store_(store), client_(timeout, kMaxAnswer) {}

std::string Syncer::cloud() const {
  std::string url = store_.Snapshot().Sync.CloudURL;
  if (url.empty()) return std::string(kDefaultCloudURL);
  // A value of only slashes counts as set: it names no usable service, which
  // the request then reports.
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<HttpAnswer> Syncer::call(const std::string& method, std::string_view path,
                                const std::string& token, const json::value* body) const {
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
  std::string text;
  if (body) text = codec::encode(*body);
  return client_.send(method, cloud() + std::string(path), headers, body ? &text : nullptr);
}

Status Syncer::SignIn(std::string_view email, std::string_view password, bool create) {
  std::string address = normaliseEmail(email);
  size_t at = address.find('@');
  if (at == std::string::npos || address.find('.', at) == std::string::npos)
    return code("BAD_EMAIL");
  // The length is counted in bytes, not characters.
  if (create && password.size() < 10) return code("WEAK_PASSWORD");
  if (!create && password.empty()) return code("BAD_CREDENTIALS");
  auto keys = deriveKeys(address, password);
  if (!keys) return std::unexpected(keys.error());
  // Keys in alphabetical order, as the service's other clients send them.
  json::value body = json::object{{"auth_key", base64Encode(keys->auth)}, {"email", address}};
  auto answer = call("POST", create ? "/v1/auth/register" : "/v1/auth/login", "", &body);
  if (!answer) return code("NETWORK");
  switch (answer->status) {
    case 409:
      return code("ACCOUNT_EXISTS");
    case 401:
      return code("BAD_CREDENTIALS");
    case 429:
      return code("RATE_LIMITED");
  }
  if (answer->status >= 400) {
    auto err = readAnswer<ErrorAnswer>(answer->body);
    if (!err.Error.empty()) return code(err.Error);
    return code("HTTP " + std::to_string(answer->status));
  }
  std::string token = readAnswer<TokenAnswer>(answer->body).Token;
  std::string key = base64Encode(keys->enc);
  // The version goes back to 0 for the new session. The encryption key is stored base64-encoded;
  // the auth key is not stored at all.
  auto saved = store_.Update([&](LocalFile& d) {
    d.Sync.Email = address;
    d.Sync.Token = token;
    d.Sync.Key = key;
    d.Sync.Version = 0;
  });
  if (!saved) return saved;
  return Sync();
}

Status Syncer::SignOut() {
  std::string token = store_.Snapshot().Sync.Token;
  json::value empty = json::object{};
  // Whatever the service answers, or if it cannot be reached, the account is
  // forgotten here.
  (void)call("POST", "/v1/auth/logout", token, &empty);
  return store_.Update([](LocalFile& d) {
    d.Sync.Email.clear();
    d.Sync.Token.clear();
    d.Sync.Key.clear();
    d.Sync.Version = 0;
    d.Sync.LastSync = 0;
  });
}

Status Syncer::Sync() {
  // One snapshot supplies token and key for every attempt; later changes to them are not seen by
  // this sync.
  SyncState state = store_.Snapshot().Sync;
  if (state.Token.empty()) return code("NOT_SIGNED_IN");
  const std::string& token = state.Token;
  // A damaged key decodes to nothing; the cipher then reports its size.
  std::string key = base64Decode(state.Key).value_or("");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto got = call("GET", "/v1/vault", token, nullptr);
    if (!got) return code("NETWORK");
    // A rejected session clears only the token; e-mail, key and version stay.
    if (got->status == 401) {
      (void)store_.Update([](LocalFile& d) { d.Sync.Token.clear(); });
      return code("SESSION_EXPIRED");
    }
    auto remote = readAnswer<VaultAnswer>(got->body);
    VaultData theirs;
    // An empty or missing blob leaves theirs empty, so the merge keeps the local vault as it is.
    if (!remote.Blob.empty()) {
      auto plain = openBlob(key, remote.Blob);
      if (!plain) return code(kDecryptFailed);
      if (auto st = codec::decode(*plain, theirs); !st) return st;
    }
    VaultData merged;
    // Merging under the store's lock: a change made meanwhile is either inside
    // the merge or after it. A failed save keeps the merge in memory.
    (void)store_.Update([&](LocalFile& d) {
      d.Vault = mergeVault(d.Vault, theirs);
      merged = d.Vault;
    });
    // The merged copy taken inside the update is sealed, not the store's current vault, so a
    // change made after the merge waits for the next sync.
    auto sealed = sealBlob(key, codec::encodeRecord(merged));
    if (!sealed) return std::unexpected(sealed.error());
    json::value upload =
        json::object{{"base_version", remote.Version}, {"blob", *sealed}, {"device", deviceName()}};
    auto put = call("PUT", "/v1/vault", token, &upload);
    if (!put) return code("NETWORK");
    // A 409 answer starts the next attempt from a fresh download and merge; after four of them in
    // a row the sync ends in CONFLICT.
    if (put->status == 409) continue;
    if (put->status >= 400) return code("HTTP " + std::to_string(put->status) + ": " + put->body);
    // The version and the time of this sync are stored only after an accepted upload.
    int64_t version = readAnswer<VersionAnswer>(put->body).Version;
    return store_.Update([&](LocalFile& d) {
      d.Sync.Version = version;
      d.Sync.LastSync = nowMs();
    });
  }
  return code("CONFLICT");
}

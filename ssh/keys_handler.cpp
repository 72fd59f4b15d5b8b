// "/api/keys": POST generates a new Ed25519 key or imports a pasted private key,
// DELETE leaves a tombstone.
#include "app/delete_record.h"
#include "platform/text.h"
#include "ssh/private_key.h"

namespace {

struct KeyRequest {
  std::string Name, Private, Passphrase;

  static constexpr auto fields() {
    return std::tuple{field("name", &KeyRequest::Name), field("private", &KeyRequest::Private),
                      field("passphrase", &KeyRequest::Passphrase)};
  }
};

// Fills type, public key, private key and passphrase of a new key record.
Status fillKey(SSHKey& k, const KeyRequest& req) {
  std::string pasted = trimUnicodeSpace(req.Private);
  if (pasted.empty()) {
    auto gen = generateEd25519(req.Name + "@nimbrel");
    if (!gen) return std::unexpected(gen.error());
    k.Type = "ssh-ed25519";
    k.PublicKey = std::move(gen->publicLine);
    k.PrivateKey = std::move(gen->privateKey);
    // A generated key is never encrypted; a stored passphrase would make it unusable.
    return {};
  }
  k.PrivateKey = pasted + "\n";
  auto info = inspectKey(k.PrivateKey, req.Passphrase, req.Name);
  if (!info) return std::unexpected(info.error());
  k.Type = std::move(info->type);
  k.PublicKey = std::move(info->publicLine);
  k.Passphrase = req.Passphrase;
  return {};
}

}  // namespace

void App::keys(HttpResponse& w, HttpRequest& r) {
  if (r.method() == "DELETE")
    return answerDelete(*this, w, r, [](LocalFile& d) -> List<SSHKey>& { return d.Vault.Keys; });
  if (r.method() != "POST") return fail(w, 405, "method");
  KeyRequest req;
  if (!readJSON(r, req) || req.Name.empty()) return fail(w, 400, "name required");
  SSHKey k;
  k.ID = newID();
  k.Name = req.Name;
  k.CreatedAt = nowMs();
  k.UpdatedAt = nowMs();
  if (auto st = fillKey(k, req); !st) return fail(w, 400, st.error().message());
  json::object answer{{"id", k.ID}, {"publicKey", k.PublicKey}};
  (void)store->Update([&](LocalFile& d) { upsert(d.Vault.Keys, std::move(k)); });
  scheduleSync();
  writeJSON(w, answer);
}

/*
 * Turns a vault into a password-protected backup text and back. A random 16-byte salt and
 * PBKDF2-SHA256 derive a 32-byte key that seals the encoded vault, and the salt, round count and
 * blob travel in a BackupFile record. Import reverses the steps, checking the format name and
 * round count before any key is derived.
 */
#include "sync/backup.h"

#include "platform/random.h"
#include "store/json_codec.h"
#include "sync/base64.h"
#include "sync/blob.h"
#include "sync/vault_keys.h"

namespace {
constexpr std::string_view kFormat = "nimbrel-backup";
}

Result<std::string> exportBackup(std::string_view password, const VaultData& vault) {
  std::string salt = randomBytes(16);
  auto key = pbkdf2Sha256(password, salt, kBackupIterations, 32);
  if (!key) return std::unexpected(key.error());
  auto blob = sealBlob(*key, codec::encodeRecord(vault));
  if (!blob) return std::unexpected(blob.error());
  BackupFile file{std::string(kFormat), 1, base64Encode(salt), kBackupIterations, std::move(*blob)};
  return codec::encodeRecord(file);
}

Result<VaultData> importBackup(std::string_view text, std::string_view password) {
  auto parsed = codec::parseFirst(text);
  if (!parsed || !parsed->is_object()) return failure(std::string(kNotABackup));
  BackupFile file;
  // Wrong member types and a different format name give the same message as text that is not a
  // JSON object.
  if (!codec::fromJSON(*parsed, file) || file.Format != kFormat)
    return failure(std::string(kNotABackup));
  // Checked before derivation, so the file cannot demand an unbounded number of rounds.
  if (file.Iter > kMaxBackupIterations)
    return failure("the backup file asks for " + std::to_string(file.Iter) +
                   " key-derivation rounds; more than " + std::to_string(kMaxBackupIterations) +
                   " are refused");
  // A salt that does not decode gives a key that cannot open the blob.
  auto salt = base64Decode(file.Salt);
  if (!salt) return failure(std::string(kDecryptFailed));
  // A round count of 0 or below is raised to 1 before it is narrowed to int.
  auto key = pbkdf2Sha256(password, *salt, int(std::max<int64_t>(file.Iter, 1)), 32);
  if (!key) return std::unexpected(key.error());
  auto plain = openBlob(*key, file.Blob);
  if (!plain) return std::unexpected(plain.error());
  VaultData vault;
  // The opened text goes through the same lenient decoder, so unknown keys are ignored.
  if (auto st = codec::decode(*plain, vault); !st) return std::unexpected(st.error());
  return vault;
}

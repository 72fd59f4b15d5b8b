#pragma once
// The encrypted backup file: the vault sealed with a key derived from a backup
// password and a random salt, readable by this program and the phone app.
#include <string>
#include <string_view>

#include "platform/error.h"
#include "store/records.h"

inline constexpr std::string_view kNotABackup = "NOT_A_BACKUP";
inline constexpr int kBackupIterations = 310000;
// Files may name their own count; beyond this one an import would keep the
// request busy for minutes, so such a file is refused.
inline constexpr int64_t kMaxBackupIterations = 10000000;

struct BackupFile {
  std::string Format;
  int64_t V = 0;
  std::string Salt;
  int64_t Iter = 0;
  std::string Blob;

  static constexpr auto fields() {
    return std::tuple{field("format", &BackupFile::Format), field("v", &BackupFile::V),
                      field("salt", &BackupFile::Salt), field("iter", &BackupFile::Iter),
                      field("blob", &BackupFile::Blob)};
  }
};

// The file's JSON text (no line end). The vault goes in unchanged.
Result<std::string> exportBackup(std::string_view password, const VaultData& vault);
// The vault of the file; "NOT_A_BACKUP", "DECRYPT_FAILED", the decompressor's
// text or the JSON reader's text on failure.
Result<VaultData> importBackup(std::string_view file, std::string_view password);

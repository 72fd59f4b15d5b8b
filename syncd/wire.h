#pragma once
// Request and answer bodies of the sync protocol, read and written by the
// shared JSON codec from these field tables.
#include <cstdint>
#include <string>
#include <tuple>

#include "store/records.h"

namespace syncd {

struct Credentials {
  std::string AuthKey, Email;
  static constexpr auto fields() {
    return std::tuple{field("auth_key", &Credentials::AuthKey),
                      field("email", &Credentials::Email)};
  }
};

struct TokenAnswer {
  std::string Token;
  static constexpr auto fields() { return std::tuple{field("token", &TokenAnswer::Token)}; }
};

struct Upload {
  int64_t BaseVersion = 0;
  std::string Blob, Device;
  static constexpr auto fields() {
    return std::tuple{field("base_version", &Upload::BaseVersion), field("blob", &Upload::Blob),
                      field("device", &Upload::Device)};
  }
};

struct VaultAnswer {
  int64_t Version = 0;
  std::string Blob, Device;
  int64_t UpdatedAt = 0;
  static constexpr auto fields() {
    return std::tuple{field("version", &VaultAnswer::Version), field("blob", &VaultAnswer::Blob),
                      field("device", &VaultAnswer::Device),
                      field("updated_at", &VaultAnswer::UpdatedAt)};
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

// A refused upload also tells the current version, which saves nothing for
// clients that download first anyway but helps those that do not.
struct ConflictAnswer {
  std::string Error;
  int64_t Version = 0;
  static constexpr auto fields() {
    return std::tuple{field("error", &ConflictAnswer::Error),
                      field("version", &ConflictAnswer::Version)};
  }
};

}  // namespace syncd

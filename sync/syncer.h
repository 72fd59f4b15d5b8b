#pragma once
// The cloud sync client: account sign-in and the sealed vault's round trip.
// Syncs may run on several threads at once: each reads the store through
// snapshots, changes it only in single updates and holds no lock during a
// request; the service's base version separates two uploads that meet.
#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "store/json_codec.h"
#include "sync/http_client.h"

class Store;

// The service used while the account names none of its own.
inline constexpr std::string_view kDefaultCloudURL = "https://sync.nimbrel.app";

class Syncer {
 public:
  // timeout bounds each request as a whole: connecting, sending and reading the answer.
  explicit Syncer(Store& store, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The service's base address: the stored one without trailing "/", else the default.
  std::string cloud() const;
  // One request; an error only when no answer arrived. Any status is an answer.
  Result<HttpAnswer> call(const std::string& method, std::string_view path,
                          const std::string& token, const json::value* body) const;

  // create: make a new account, else sign in to an existing one. The first sync
  // is part of signing in and its error is the sign-in's error.
  Status SignIn(std::string_view email, std::string_view password, bool create);
  // Ends the session at the service when it can and forgets the account
  // locally; the vault and the service address stay.
  Status SignOut();
  // Downloads, merges, stores and uploads; up to four attempts when another
  // upload got in between.
  Status Sync();

 private:
  Store& store_;
  HttpClient client_;
};

// The device text sent with each upload: the system's name and the host name.
std::string deviceName();

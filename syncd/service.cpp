/*
 * Turns each Request into a Reply: handle matches path and method against a fixed route table, and
 * the chosen operation decodes the JSON body, checks credentials or a bearer token, calls Storage
 * and encodes the answer. Register and login first pass through admit, which validates the address
 * and key and asks the rate limiter before any storage work; the failures that should count go
 * through failed. Vault operations first resolve the bearer token to an account through session.
 * Storage errors are logged to stderr and answered 500 with no detail.
 */
#include "syncd/service.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>

#include "store/json_codec.h"
#include "syncd/secrets.h"
#include "syncd/wire.h"

namespace syncd {
namespace {

template <class T>
Reply answer(int status, const T& record) {
  // Every answer body, refusals included, is a JSON record from the codec.
  return Reply{status, codec::encodeRecord(record)};
}

Reply refuse(int status, std::string text) {
  return answer(status, ErrorAnswer{std::move(text)});
}

int64_t systemMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The bearer token of an Authorization header, or empty.
std::string_view bearer(std::string_view header) {
  constexpr std::string_view scheme = "bearer ";
  // The scheme is matched without regard to case, so "Bearer abc" and "BEARER abc" both give
  // "abc"; a header no longer than "bearer " gives nothing.
  if (header.size() <= scheme.size()) return {};
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return {};
  header.remove_prefix(scheme.size());
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  return header;
}

bool isSpace(char c) {
  // ASCII space plus the control characters 9 through 13: tab, newline, vertical tab, form feed
  // and carriage return.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

std::optional<std::string> normaliseEmail(std::string_view raw) {
  while (!raw.empty() && isSpace(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && isSpace(raw.back())) raw.remove_suffix(1);
  // Checked after trimming, so surrounding whitespace does not count toward the 254 bytes.
  if (raw.size() > 254) return std::nullopt;
  std::string email;
  email.reserve(raw.size());
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    // Only ASCII A to Z are lowered; other bytes, UTF-8 included, pass unchanged.
    email += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  size_t at = email.find('@');
  if (at == std::string::npos || email.find('.', at) == std::string::npos) return std::nullopt;
  return email;
}

Service::Service(Storage& storage, ServiceOptions options)
    : storage_(storage),
      options_(std::move(options)),
      limiter_(options_.failureLimit, options_.failureWindowMs, options_.steadyClock) {
  // An empty wall clock is filled in here, so now() can always call it.
  if (!options_.wallClock) options_.wallClock = systemMs;
}

Reply Service::handle(const Request& r) {
  struct Route {
    std::string_view method, path;
    Reply (Service::*run)(const Request&);
  };
  static constexpr Route routes[] = {
      {"POST", "/v1/auth/register", &Service::signUp}, {"POST", "/v1/auth/login", &Service::signIn},
      {"POST", "/v1/auth/logout", &Service::signOut},  {"GET", "/v1/vault", &Service::download},
      {"PUT", "/v1/vault", &Service::upload},
  };
  // A path known under another method answers 405, an unknown path 404: GET /v1/auth/login gives
  // 405, GET /v1/other 404.
  bool known = false;
  for (const auto& route : routes) {
    if (route.path != r.path) continue;
    known = true;
    if (route.method == r.method) return (this->*route.run)(r);
  }
  return known ? refuse(405, "method not allowed") : refuse(404, "not found");
}

Reply Service::storageFailure(const Error& e) {
  std::fprintf(stderr, "nimbrel-syncd: storage: %s\n", e.message().c_str());
  return refuse(500, "the service cannot reach its storage");
}

std::expected<Service::Attempt, Reply> Service::admit(const Request& r) {
  Credentials c;
  if (auto s = codec::decode(r.body, c); !s)
    return std::unexpected(refuse(400, s.error().message()));
  auto email = normaliseEmail(c.Email);
  if (!email) return std::unexpected(refuse(400, "BAD_EMAIL"));
  auto key = decodeAuthKey(c.AuthKey);
  if (!key) return std::unexpected(refuse(400, "auth_key must be the standard base64 of 32 bytes"));
  // The two prefixes keep an e-mail address and a network address with the same text from sharing
  // one count.
  Attempt a{*email, std::move(*key), "e:" + *email, "c:" + r.client};
  // Asked only after the input is valid, so malformed requests get 400 and never count as
  // failures.
  if (limiter_.blocked({a.addressKey, a.clientKey}))
    return std::unexpected(refuse(429, "RATE_LIMITED"));
  return a;
}

Reply Service::failed(const Attempt& a, int status, std::string text) {
  // Both keys take the failure, so one client trying many addresses and one address tried from
  // many clients are both limited.
  limiter_.failed({a.addressKey, a.clientKey});
  return refuse(status, std::move(text));
}

Reply Service::signUp(const Request& r) {
  auto a = admit(r);
  if (!a) return a.error();
  std::string token = newToken(), salt = newSalt();
  auto created =
      storage_.createAccount(a->email, salt, authDigest(salt, a->key), tokenDigest(token), now());
  // An error is a storage failure; false means the address already has an account, and the new
  // token and salt are discarded.
  if (!created) return storageFailure(created.error());
  // Probing which addresses have accounts counts as failing.
  if (!*created) return failed(*a, 409, "ACCOUNT_EXISTS");
  return answer(201, TokenAnswer{token});
}

Reply Service::signIn(const Request& r) {
  auto a = admit(r);
  if (!a) return a.error();
  auto account = storage_.findAccount(a->email);
  if (!account) return storageFailure(account.error());
  // An unknown address costs the same digest as a known one.
  std::string salt = *account ? (*account)->authSalt : std::string(16, '\0');
  std::string expected = *account ? (*account)->authDigest : std::string(32, '\0');
  // The digest is computed and compared before the account's presence is tested, so both cases do
  // the same work; an unknown address never matches.
  bool match = sameBytes(authDigest(salt, a->key), expected) && account->has_value();
  if (!match) return failed(*a, 401, "BAD_CREDENTIALS");
  std::string token = newToken();
  int64_t t = now();
  // Adding the session also deletes every account's sessions last used before now minus
  // sessionIdleMs, 30 days by default.
  if (auto s =
          storage_.addSession((*account)->id, tokenDigest(token), t, t - options_.sessionIdleMs);
      !s)
    return storageFailure(s.error());
  return answer(200, TokenAnswer{token});
}

std::expected<int64_t, Reply> Service::session(const Request& r) {
  auto token = bearer(r.authorization);
  // A missing or malformed Authorization header is NOT_SIGNED_IN; a token storage does not know,
  // or one idle too long, is SESSION_EXPIRED.
  if (token.empty()) return std::unexpected(refuse(401, "NOT_SIGNED_IN"));
  int64_t t = now();
  // With the default 30 days, a session last used 31 days ago is deleted and refused.
  auto account = storage_.sessionAccount(tokenDigest(token), t, t - options_.sessionIdleMs);
  if (!account) return std::unexpected(storageFailure(account.error()));
  if (!*account) return std::unexpected(refuse(401, "SESSION_EXPIRED"));
  return **account;
}

Reply Service::signOut(const Request& r) {
  auto token = bearer(r.authorization);
  if (token.empty()) return refuse(401, "NOT_SIGNED_IN");
  auto ended = storage_.endSession(tokenDigest(token));
  if (!ended) return storageFailure(ended.error());
  if (!*ended) return refuse(401, "SESSION_EXPIRED");
  return Reply{200, "{}"};
}

Reply Service::download(const Request& r) {
  auto account = session(r);
  if (!account) return account.error();
  auto v = storage_.vault(*account);
  if (!v) return storageFailure(v.error());
  // A vault never uploaded reads back as version 0 with an empty blob and device.
  return answer(200, VaultAnswer{v->version, v->blob, v->device, v->updatedAt});
}

Reply Service::upload(const Request& r) {
  auto account = session(r);
  if (!account) return account.error();
  Upload up;
  if (auto s = codec::decode(r.body, up); !s) return refuse(400, s.error().message());
  int64_t t = now();
  // The download of this vault has to fit in what a client reads; the longest
  // version number stands in for the one it will get.
  constexpr int64_t widest = std::numeric_limits<int64_t>::min();
  // Encoded only to measure it; the answer sent later carries the stored version.
  size_t downloadSize = codec::encodeRecord(VaultAnswer{widest, up.Blob, up.Device, t}).size();
  if (downloadSize > kMaxAnswerBytes)
    return refuse(413, "the vault is too large: its download would exceed " +
                           std::to_string(kMaxAnswerBytes) + " bytes");
  auto put = storage_.putVault(*account, up.BaseVersion, up.Blob, up.Device, t);
  if (!put) return storageFailure(put.error());
  // A base that is not the current version stores nothing, and the 409 tells the client which
  // version is now stored.
  if (!put->stored) return answer(409, ConflictAnswer{"CONFLICT", put->version});
  return answer(200, VersionAnswer{put->version});
}

}  // namespace syncd

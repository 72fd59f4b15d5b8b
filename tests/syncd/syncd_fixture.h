/*
 * SyncdTest starts the service binary before each test against a database in the test's own folder
 * and opens one keep-alive loopback connection to it. TearDown stops it with SIGTERM and expects
 * exit status 0. A test may stop it and call start again with extra arguments, which replaces both
 * the process and the connection. The free helpers build request bodies and read answers
 * leniently: parsed gives an empty object for non-object JSON, and text and integer give "" and -1
 * for absent or mistyped fields.
 */
#pragma once
// Runs the real service on a free port with a database of its own per test,
// and talks to it over HTTP.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <csignal>
#include <string>

#include "platform/random.h"
#include "tests/support/loopback_client.h"
#include "tests/support/syncd_process.h"
#include "tests/support/test_dirs.h"

inline std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 32 bytes give 4 × 11 = 44, with
  // padding.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  return out;
}

// A fresh authentication key as a client sends it.
inline std::string newAuthKey() {
  return base64(randomBytes(32));
}

inline std::string credentials(std::string_view email, std::string_view key) {
  // The serialised object keeps insertion order: auth_key, then email.
  return boost::json::serialize(boost::json::object{{"auth_key", key}, {"email", email}});
}

inline boost::json::object parsed(const LoopbackAnswer& a) {
  boost::system::error_code ec;
  auto v = boost::json::parse(a.body, ec);
  EXPECT_FALSE(ec) << a.body;
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

inline std::string text(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

inline int64_t integer(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : -1;
}

class SyncdTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // A clean stop, with nothing reported on the way.
  void TearDown() override {
    // service_ is empty when start never succeeded.
    if (!service_) return;
    EXPECT_EQ(service_->stop(SIGTERM), 0) << service_->child->output();
  }

  std::string db() const { return dir_.path() + "/sync.db"; }

  void start(const std::vector<std::string>& extra = {}) {
    auto s = SyncdProcess::Start(SYNCD_BIN, db(), extra);
    ASSERT_TRUE(s) << s.error().message();
    service_ = std::move(*s);
    auto c = LoopbackClient::Connect(service_->port);
    ASSERT_TRUE(c) << c.error().message();
    client_.emplace(std::move(*c));
  }

  // One request on the fixture's keep-alive connection.
  LoopbackAnswer call(std::string_view method, std::string_view path, std::string_view body = {},
                      std::string_view token = {}, HttpHeaders headers = {}) {
    // Content-Type is always added. Authorization is added only for a non-empty token.
    headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
    auto a = client_->send(method, path, body, headers);
    EXPECT_TRUE(a) << a.error().message();
    // A failed send yields an empty answer, so callers go on and fail on its status.
    return a ? *a : LoopbackAnswer{};
  }

  // Registers the account and returns its first token.
  std::string signUp(std::string_view email, std::string_view key) {
    auto a = call("POST", "/v1/auth/register", credentials(email, key));
    EXPECT_EQ(a.status, 201) << a.body;
    return text(parsed(a), "token");
  }

  LoopbackAnswer upload(std::string_view token, int64_t base, std::string_view blob,
                        std::string_view device = "Windows test") {
    return call("PUT", "/v1/vault",
                boost::json::serialize(boost::json::object{
                    {"base_version", base}, {"blob", blob}, {"device", device}}),
                token);
  }

  TempDir dir_;
  std::optional<SyncdProcess> service_;
  std::optional<LoopbackClient> client_;
};

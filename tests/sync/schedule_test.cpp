// When syncs run by themselves, and the sync endpoints' answers and the error
// the page is shown.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/json_codec.h"
#include "store/store.h"
#include "sync/base64.h"
#include "sync/sync_timer.h"
#include "tests/sync/sync_peers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A service that accepts every upload and remembers when each download came.
class CountingService {
 public:
  // Every download is answered 200 "{}" and its arrival time is noted. Every other request
  // succeeds with version 1, unless failing_ is set, which gives 500 "broken".
  CountingService()
      : svc_([this](const SeenRequest& r) {
          if (r.method == "GET") {
            std::lock_guard lock(mu_);
            gets_.push_back(Clock::now());
            return CannedAnswer{200, "{}"};
          }
          if (failing_) return CannedAnswer{500, "broken"};
          return CannedAnswer{200, R"({"version":1})"};
        }) {}
  std::string url() const { return svc_.url(); }
  std::vector<Clock::time_point> gets() {
    std::lock_guard lock(mu_);
    return gets_;
  }
  // Atomic because the listener thread reads it while the test thread sets it.
  std::atomic<bool> failing_ = false;

 private:
  std::mutex mu_;
  std::vector<Clock::time_point> gets_;
  FakeService svc_;
};

// Writes a cloud address, token and 32-byte key straight into the store, skipping the sign-in
// endpoint.
void signIn(Installation& in, const std::string& url) {
  (void)in.app().store->Update([&](LocalFile& d) {
    d.Sync.CloudURL = url;
    d.Sync.Token = "tok";
    d.Sync.Key = base64Encode(std::string(32, 'k'));
  });
}

// The error text the page would show, read from the state's sync section.
std::string shownError(Installation& in) {
  auto state = codec::parseFirst(in.request("GET", "/api/state").body);
  return std::string(state->at("sync").at("error").as_string());
}

std::string answer(const HttpAnswer& a) {
  return std::to_string(a.status) + " " + a.body;
}

const std::string kHost = R"({"name":"n","address":"10.1.1.1"})";

TEST(DelayedSync, BurstOfChangesGivesOneSyncAfterTheLast) {
  CountingService svc;
  Installation in;
  // Five saves 150 ms apart each restart the 400 ms wait. Exactly one download then follows, at
  // least 400 ms after the last save.
  in.app().syncSchedule->delay = 400ms;
  signIn(in, svc.url());
  Clock::time_point last;
  for (int i = 0; i < 5; ++i) {
    if (i) std::this_thread::sleep_for(150ms);
    ASSERT_EQ(in.request("POST", "/api/hosts", kHost, "application/json").status, 200);
    last = Clock::now();
  }
  std::this_thread::sleep_for(1200ms);
  auto gets = svc.gets();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_GE(gets[0] - last, 400ms);
  EXPECT_EQ(shownError(in), "");
}

TEST(DelayedSync, EveryVaultChangeAsksAndNothingRunsSignedOut) {
  CountingService svc;
  Installation in;
  // An address without a token counts as signed out, so saving asks for a sync but none runs.
  in.app().syncSchedule->delay = 100ms;
  in.setCloud(svc.url());
  ASSERT_EQ(in.request("POST", "/api/hosts", kHost, "application/json").status, 200);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(svc.gets().empty());

  signIn(in, svc.url());
  std::string snippet = R"({"name":"s","command":"uptime"})";
  struct Change {
    std::string method, target, body;
  } changes[] = {
      {"POST", "/api/snippets", snippet},
      {"DELETE", "/api/snippets?id=none", ""},
      {"DELETE", "/api/hosts?id=none", ""},
  };
  size_t before = 0;
  for (const auto& c : changes) {
    ASSERT_EQ(in.request(c.method, c.target, c.body, "application/json").status, 200) << c.target;
    std::this_thread::sleep_for(400ms);
    // Each change brings exactly one more download within the 400 ms wait.
    EXPECT_EQ(svc.gets().size(), before + 1) << c.method << " " << c.target;
    before = svc.gets().size();
  }
}

TEST(SyncLoop, SyncsOnlyWhileSignedInAndKeepsFailures) {
  CountingService svc;
  Installation in;
  // With a 200 ms period the loop makes about two passes in each 500 ms sleep, and only once
  // signed in.
  in.app().syncSchedule->period = 200ms;
  in.setCloud(svc.url());
  std::thread loop([&] { in.app().syncLoop(); });
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(svc.gets().empty());

  svc.failing_ = true;
  signIn(in, svc.url());
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(svc.gets().size(), 1u);
  // The shown error is "HTTP " plus the status and the service's body.
  EXPECT_EQ(shownError(in), "HTTP 500: broken");
  // A later successful pass leaves the failure for the page to see.
  svc.failing_ = false;
  size_t seen = svc.gets().size();
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(svc.gets().size(), seen);
  EXPECT_EQ(shownError(in), "HTTP 500: broken");

  // stopSyncing makes syncLoop return; without it the join would block.
  in.app().stopSyncing();
  loop.join();
}

TEST(SyncEndpoint, AnswersAndTheShownError) {
  CountingService svc;
  Installation in;
  in.setCloud(svc.url());
  // The refusal is also kept as the shown error.
  EXPECT_EQ(answer(in.request("POST", "/api/sync/now")), "400 {\"error\":\"NOT_SIGNED_IN\"}\n");
  EXPECT_EQ(shownError(in), "NOT_SIGNED_IN");
  // Any other action answers ok and clears the shown error.
  EXPECT_EQ(answer(in.request("GET", "/api/sync/whatever")), "200 {\"ok\":true}\n");
  EXPECT_EQ(shownError(in), "");
  // Body text that is not JSON, and a create field that is not a boolean, both give BAD_EMAIL.
  EXPECT_EQ(answer(in.request("POST", "/api/sync/signin", "not json", "application/json")),
            "400 {\"error\":\"BAD_EMAIL\"}\n");
  EXPECT_EQ(
      answer(in.request("POST", "/api/sync/signin",
                        R"({"email":"a@b.c","password":"pw","create":"yes"})", "application/json")),
      "400 {\"error\":\"BAD_EMAIL\"}\n");

  signIn(in, svc.url());
  svc.failing_ = true;
  // "now" also runs on GET. The download succeeds but the upload fails, so the service's error is
  // passed through.
  EXPECT_EQ(answer(in.request("GET", "/api/sync/now")), "400 {\"error\":\"HTTP 500: broken\"}\n");
  EXPECT_EQ(shownError(in), "HTTP 500: broken");
  svc.failing_ = false;
  EXPECT_EQ(answer(in.request("GET", "/api/sync/now")), "200 {\"ok\":true}\n");
  EXPECT_EQ(shownError(in), "");
  // One download per "now", the failed one included.
  EXPECT_EQ(svc.gets().size(), 2u);
}

}  // namespace

/*
 * HTTP handlers that run a shell command on several saved servers at once and install a public key
 * on one server. exec starts one thread per host ID; each thread gets a pooled client and stores
 * its result under a shared mutex, and all threads are joined before the answer is written.
 * installKey runs an idempotent shell script, then records the key on the host and schedules a
 * sync.
 */
#include <thread>

#include "app/api.h"
#include "app/app.h"
#include "platform/text.h"
#include "ssh/conns.h"
#include "ssh/errors.h"
#include "ssh/run_cmd.h"
#include "ssh/shell_quote.h"
#include "store/store.h"

namespace {

struct ExecRequest {
  std::vector<std::string> HostIDs;
  std::string Command;
  static constexpr auto fields() {
    return std::tuple{field("host_ids", &ExecRequest::HostIDs),
                      field("command", &ExecRequest::Command)};
  }
};

struct ExecResult {
  // Stays -1 when the host could not be reached, because no command ran.
  int64_t Code = -1;
  std::string Output;
  int64_t Millis = 0;
  std::string Error;
  static constexpr auto fields() {
    return std::tuple{field("code", &ExecResult::Code), field("output", &ExecResult::Output),
                      field("millis", &ExecResult::Millis), field("error", &ExecResult::Error)};
  }
};

struct InstallRequest {
  std::string KeyID, HostID;
  static constexpr auto fields() {
    return std::tuple{field("key_id", &InstallRequest::KeyID),
                      field("host_id", &InstallRequest::HostID)};
  }
};

constexpr auto kExecLimit = std::chrono::seconds(300);
constexpr auto kInstallLimit = std::chrono::seconds(30);

}  // namespace

void App::exec(HttpResponse& w, HttpRequest& r) {
  ExecRequest req;
  (void)readJSON(r, req);
  std::mutex mu;
  json::object answer;
  std::vector<std::thread> tasks;
  for (const std::string& id : req.HostIDs) {
    // Each thread captures the mutex, answer map and request by reference; this is valid only
    // because every thread is joined before the function returns.
    tasks.emplace_back([&, id] {
      ExecResult res;
      if (auto c = clientFor(id, "")) {
        CmdResult cmd = runCmd(*c->first, req.Command, kExecLimit);
        res = {cmd.code, std::move(cmd.output), cmd.elapsed, std::move(cmd.error)};
      } else {
        res.Error = friendly(&c.error());
      }
      json::value v = codec::toJSON(res);
      // The error key is removed on success, so clients see it only when something failed.
      if (res.Error.empty()) v.as_object().erase("error");
      std::lock_guard lock(mu);
      answer[id] = std::move(v);
    });
  }
  for (auto& t : tasks) t.join();
  writeJSON(w, answer);
}

void App::installKey(HttpResponse& w, HttpRequest& r) {
  InstallRequest req;
  (void)readJSON(r, req);
  auto key = store->Key(req.KeyID);
  auto host = store->Host(req.HostID);
  if (!key || !host) return fail(w, 404, "not found");
  auto conn = conns->Client(*host, "", 0);
  if (!conn) return connErr(w, conn.error());
  // The quoted key line is used both for grep -qxF, which matches it as a whole fixed line, and
  // for echo, so a key that is already present is not appended a second time.
  std::string q = shellQuote(trimUnicodeSpace(key->PublicKey));
  std::string command =
      "mkdir -p ~/.ssh && chmod 700 ~/.ssh && touch ~/.ssh/authorized_keys && chmod 600 "
      "~/.ssh/authorized_keys && (grep -qxF " +
      q + " ~/.ssh/authorized_keys || echo " + q + " >> ~/.ssh/authorized_keys) && echo OK";
  CmdResult res = runCmd(**conn, command, kInstallLimit);
  // Success is judged by the OK marker that the script prints last, after every step joined by &&
  // has succeeded, not by an exit code.
  if (res.output.find("OK") == std::string::npos) return fail(w, 500, res.output);
  int64_t now = nowMs();
  (void)store->Update([&](LocalFile& f) {
    for (auto& h : f.Vault.Hosts)
      if (h.ID == req.HostID) {
        h.KeyID = key->ID;
        h.UpdatedAt = now;
      }
  });
  scheduleSync();
  writeJSON(w, okAnswer());
}

#include <chrono>

#include "app/api.h"
#include "app/app.h"
#include "metrics/metrics.h"
#include "metrics/probe.h"
#include "ssh/run_cmd.h"

// One dashboard sample: the probe runs as one command on the server's pooled
// connection. Whatever output it left (after a failure, at the time limit, or
// none at all) still becomes a sample, so the dashboard keeps drawing.
void App::metricsH(HttpResponse& w, HttpRequest& r) {
  std::string id = r.query("host");
  auto client = clientFor(id, "");
  if (!client) return connErr(w, client.error());
  CmdResult probe = runCmd(*client->first, probeScript, std::chrono::seconds(20));
  writeRecord(w, metrics->Parse(id, probe.output));
}

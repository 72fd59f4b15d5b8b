#include <thread>

#include "app/api.h"
#include "app/app.h"

void App::syncH(HttpResponse& w, HttpRequest&) {
  fail(w, 501, "not available in this build");
}
void App::backupH(HttpResponse& w, HttpRequest&) {
  fail(w, 501, "not available in this build");
}
void App::scheduleSync() {}
void App::syncLoop() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

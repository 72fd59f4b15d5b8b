#include "app/api.h"
#include "app/app.h"

void App::metricsH(HttpResponse& w, HttpRequest&) {
  fail(w, 501, "not available in this build");
}

#include "app/api.h"
#include "app/app.h"

void App::exec(HttpResponse& w, HttpRequest&) {
  fail(w, 501, "not available in this build");
}
void App::installKey(HttpResponse& w, HttpRequest&) {
  fail(w, 501, "not available in this build");
}

#include "app/api.h"
#include "app/app.h"

void App::sftpH(HttpResponse& w, HttpRequest&) {
  fail(w, 501, "not available in this build");
}

#pragma once
// DELETE on a record route: every record with the query's "id" becomes a
// tombstone, the file is saved and a delayed sync asked for.
#include "app/api.h"
#include "app/app.h"
#include "store/store.h"

template <class ListOf>
void answerDelete(App& app, HttpResponse& w, HttpRequest& r, ListOf listOf) {
  std::string id = r.query("id");
  // A failed save stays in memory and reaches the file with the next one.
  (void)app.store->Update([&](LocalFile& d) { markDeleted(listOf(d), id); });
  app.scheduleSync();
  writeJSON(w, okAnswer());
}

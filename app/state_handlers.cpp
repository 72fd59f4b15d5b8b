// "/api/state" and "/api/settings".
#include <algorithm>

#include "app/api.h"
#include "app/app.h"
#include "platform/text.h"
#include "store/store.h"

namespace {

// Defaults stand for "not sent": FontSize 0 fails the 8 to 32 check, and an empty Theme is
// ignored.
struct SettingsRequest {
  int64_t FontSize = 0;
  std::string Theme, CloudURL;
  static constexpr auto fields() {
    return std::tuple{field("font_size", &SettingsRequest::FontSize),
                      field("theme", &SettingsRequest::Theme),
                      field("cloud_url", &SettingsRequest::CloudURL)};
  }
};

// A server as the page sees it: the password never leaves the program.
struct HostView : Host {
  // Set from whether the stored password was non-empty, just before the password is cleared.
  bool HasPassword = false;
  static constexpr auto fields() {
    return std::tuple_cat(Host::fields(),
                          std::tuple{field("has_password", &HostView::HasPassword)});
  }
};

struct KeySummary {
  std::string ID, Name, Type, PublicKey;
  static constexpr auto fields() {
    return std::tuple{field("id", &KeySummary::ID), field("name", &KeySummary::Name),
                      field("type", &KeySummary::Type), field("publicKey", &KeySummary::PublicKey)};
  }
};

struct SyncStatus {
  std::string Email;
  bool SignedIn = false;
  int64_t LastSync = 0;
  std::string Error, CloudURL;
  static constexpr auto fields() {
    return std::tuple{field("email", &SyncStatus::Email), field("signed_in", &SyncStatus::SignedIn),
                      field("last_sync", &SyncStatus::LastSync), field("error", &SyncStatus::Error),
                      field("cloud_url", &SyncStatus::CloudURL)};
  }
};

struct StateAnswer {
  std::string Version = "1.0.0";
  std::vector<HostView> Hosts;
  std::vector<Snippet> Snippets;
  std::vector<KeySummary> Keys;
  SyncStatus Sync;
  int64_t FontSize = 0;
  std::string Theme;
  static constexpr auto fields() {
    return std::tuple{
        field("version", &StateAnswer::Version),   field("hosts", &StateAnswer::Hosts),
        field("snippets", &StateAnswer::Snippets), field("keys", &StateAnswer::Keys),
        field("sync", &StateAnswer::Sync),         field("font_size", &StateAnswer::FontSize),
        field("theme", &StateAnswer::Theme)};
  }
};

// Sorts by key; equal keys may come in any order.
template <class R, class Key>
void sortBy(std::vector<R>& items, Key key) {
  // Pairs each key with the item's original index; std::sort compares pairs by key and then by
  // index, so the index breaks ties. decltype does not evaluate front(), so an empty vector is
  // handled.
  std::vector<std::pair<decltype(key(items.front())), size_t>> keyed;
  keyed.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) keyed.emplace_back(key(items[i]), i);
  std::sort(keyed.begin(), keyed.end());
  std::vector<R> sorted;
  sorted.reserve(items.size());
  // Moves each item once into its sorted place; the moved-from originals are then replaced
  // wholesale by the assignment below.
  for (auto& [k, i] : keyed) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace

void App::state(HttpResponse& w, HttpRequest&) {
  // Snapshot returns a local LocalFile, so moving hosts and snippets out of d leaves the store
  // untouched.
  LocalFile d = store->Snapshot();
  StateAnswer a;
  for (auto& h : d.Vault.Hosts) {
    if (h.Deleted) continue;
    HostView v;
    // Assigns only the Host part of the view, leaving HasPassword at its default until the next
    // line.
    static_cast<Host&>(v) = std::move(h);
    v.HasPassword = !v.Password.empty();
    // Cleared after HasPassword is read, so the answer says whether a password exists without
    // carrying it.
    v.Password.clear();
    a.Hosts.push_back(std::move(v));
  }
  // Favourites first, then by the lower-cased label compared by bytes.
  sortBy(a.Hosts,
         [](const HostView& h) { return std::pair(!h.Favorite, lowerUnicode(h.Label())); });
  for (auto& s : d.Vault.Snippets)
    if (!s.Deleted) a.Snippets.push_back(std::move(s));
  // Snippets sort by their lower-cased name alone; they have no favourite ordering.
  sortBy(a.Snippets, [](const Snippet& s) { return lowerUnicode(s.Name); });
  for (const auto& k : d.Vault.Keys)
    if (!k.Deleted) a.Keys.push_back({k.ID, k.Name, k.Type, k.PublicKey});
  // signed_in is true whenever a sync token is stored. Error starts empty and is filled below
  // under syncMu, because sync threads write syncErr.
  a.Sync = {d.Sync.Email, !d.Sync.Token.empty(), d.Sync.LastSync, "", d.Sync.CloudURL};
  {
    std::lock_guard lock(syncMu);
    a.Sync.Error = syncErr;
  }
  a.FontSize = d.FontSize;
  a.Theme = d.Theme;
  writeRecord(w, a);
}

void App::settings(HttpResponse& w, HttpRequest& r) {
  SettingsRequest req;
  // Members that did not decode count as absent.
  (void)readJSON(r, req);
  std::string url = trimUnicodeSpace(req.CloudURL);
  while (url.ends_with('/')) url.pop_back();
  (void)store->Update([&](LocalFile& d) {
    // The range is inclusive, so 8 and 32 are accepted, while 0 (absent) or 40 leave the stored
    // size as it was.
    if (req.FontSize >= 8 && req.FontSize <= 32) d.FontSize = req.FontSize;
    if (!req.Theme.empty()) d.Theme = req.Theme;
    // Unlike the other settings, the cloud URL is always written, so a request without cloud_url
    // stores an empty URL.
    d.Sync.CloudURL = url;
  });
  // The answer is ok whatever Update returned.
  writeJSON(w, okAnswer());
}

// "/api/state" and "/api/settings".
#include <algorithm>

#include "app/api.h"
#include "app/app.h"
#include "platform/text.h"
#include "store/store.h"

namespace {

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
json::value hostView(const Host& h) {
  json::value v = codec::toJSON(h);
  auto& o = v.as_object();
  o["password"] = "";
  o["has_password"] = !h.Password.empty();
  return v;
}

template <class R, class Key>
std::vector<const R*> liveSorted(const List<R>& list, Key key) {
  std::vector<std::pair<decltype(key(list.front())), const R*>> keyed;
  for (const auto& r : list)
    if (!r.Deleted) keyed.emplace_back(key(r), &r);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const R*> out;
  for (auto& [k, r] : keyed) out.push_back(r);
  return out;
}

}  // namespace

void App::state(HttpResponse& w, HttpRequest&) {
  LocalFile d = store->Snapshot();
  json::array hostsOut, snippetsOut, keysOut;
  // Favourites first, then by the lower-cased label compared by bytes.
  for (const Host* h : liveSorted(d.Vault.Hosts, [](const Host& h) {
         return std::pair(!h.Favorite, lowerUnicode(h.Label()));
       }))
    hostsOut.push_back(hostView(*h));
  for (const Snippet* s :
       liveSorted(d.Vault.Snippets, [](const Snippet& s) { return lowerUnicode(s.Name); }))
    snippetsOut.push_back(codec::toJSON(*s));
  for (const auto& k : d.Vault.Keys)
    if (!k.Deleted)
      keysOut.push_back(json::object{
          {"id", k.ID}, {"name", k.Name}, {"type", k.Type}, {"publicKey", k.PublicKey}});
  std::string err;
  {
    std::lock_guard lock(syncMu);
    err = syncErr;
  }
  json::object sync{{"email", d.Sync.Email},
                    {"signed_in", !d.Sync.Token.empty()},
                    {"last_sync", d.Sync.LastSync},
                    {"error", err},
                    {"cloud_url", d.Sync.CloudURL}};
  writeJSON(w, json::object{{"version", "1.0.0"},
                            {"hosts", std::move(hostsOut)},
                            {"snippets", std::move(snippetsOut)},
                            {"keys", std::move(keysOut)},
                            {"sync", std::move(sync)},
                            {"font_size", d.FontSize},
                            {"theme", d.Theme}});
}

void App::settings(HttpResponse& w, HttpRequest& r) {
  SettingsRequest req;
  // Members that did not decode count as absent.
  (void)readJSON(r, req);
  std::string url = trimUnicodeSpace(req.CloudURL);
  while (url.ends_with('/')) url.pop_back();
  (void)store->Update([&](LocalFile& d) {
    if (req.FontSize >= 8 && req.FontSize <= 32) d.FontSize = req.FontSize;
    if (!req.Theme.empty()) d.Theme = req.Theme;
    d.Sync.CloudURL = url;
  });
  writeJSON(w, okAnswer());
}

#include "sync/merge.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace {

template <class R>
List<R> mergeList(const List<R>& local, const List<R>& other) {
  std::unordered_map<std::string_view, size_t> slot;
  std::vector<const R*> table;
  slot.reserve(local.size() + other.size());
  table.reserve(local.size() + other.size());
  // A later local duplicate replaces an earlier one whatever its time: the
  // local list is what this installation last wrote.
  for (const R& r : local) {
    auto [it, fresh] = slot.try_emplace(r.ID, table.size());
    if (fresh)
      table.push_back(&r);
    else
      table[it->second] = &r;
  }
  for (const R& r : other) {
    auto [it, fresh] = slot.try_emplace(r.ID, table.size());
    if (fresh)
      table.push_back(&r);
    else if (table[it->second]->UpdatedAt < r.UpdatedAt)
      table[it->second] = &r;
  }
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(table.begin(), table.end(), [](const R* a, const R* b) { return a->ID < b->ID; });
  List<R> out = List<R>::made();
  out.reserve(table.size());
  for (const R* r : table) out.push_back(*r);
  return out;
}

}  // namespace

VaultData mergeVault(const VaultData& local, const VaultData& other) {
  VaultData v;
  v.V = 1;
  v.Hosts = mergeList(local.Hosts, other.Hosts);
  v.Keys = mergeList(local.Keys, other.Keys);
  v.Snippets = mergeList(local.Snippets, other.Snippets);
  v.Forwards = mergeList(local.Forwards, other.Forwards);
  return v;
}

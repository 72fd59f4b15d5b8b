#pragma once
// The one local data file: the vault, the sync account, the trusted host keys
// and the terminal settings, kept in memory and saved whole, atomically and
// durably, on every change.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "store/records.h"

class Store {
 public:
  // Opens (or on first start creates and seeds) data.bin in the program's data
  // folder under the user's configuration folder.
  static Result<std::unique_ptr<Store>> Open();
  // The same for an explicit data folder.
  static Result<std::unique_ptr<Store>> OpenIn(const std::string& dir);

  // Runs fn on the live data under the lock, then saves. A failed save is
  // returned; the change stays in memory and reaches the file with the next
  // successful save. fn must not call back into the store.
  Status Update(const std::function<void(LocalFile&)>& fn);
  // A complete, independent copy of the data.
  LocalFile Snapshot() const;
  // The first live (not deleted) record with this identifier.
  std::optional<::Host> Host(std::string_view id) const;
  std::optional<SSHKey> Key(std::string_view id) const;

  const std::string& path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  Status saveLocked();
  void seed();

  mutable std::mutex mu_;
  std::string path_;
  LocalFile d_;
};

// The vault lists' upsert rule: replace the first record with the same
// identifier, whether or not it is deleted, else append.
template <class R>
void upsert(List<R>& list, R record) {
  list.nil = false;
  for (auto& r : list)
    if (r.ID == record.ID) {
      r = std::move(record);
      return;
    }
  list.push_back(std::move(record));
}

// Marks every record with this identifier deleted, each with a fresh clock reading.
template <class R>
void markDeleted(List<R>& list, std::string_view id) {
  for (auto& r : list)
    if (r.ID == id) {
      r.Deleted = true;
      r.UpdatedAt = nowMs();
    }
}

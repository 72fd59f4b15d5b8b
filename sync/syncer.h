#pragma once
// The cloud sync client: account sign-in and the sealed vault's round trip.
class Store;

class Syncer {
 public:
  explicit Syncer(Store& store) : store_(store) {}

 private:
  Store& store_;
};

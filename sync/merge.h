#pragma once
// Combining two copies of a vault record by record: the newer change of each
// record wins, the local copy wins ties, and tombstones travel like records.
#include "store/records.h"

// The order matters: local first. Every list of the result is sorted by
// identifier bytes and holds each identifier once; the result's "v" is 1.
VaultData mergeVault(const VaultData& local, const VaultData& other);

#pragma once
// Private keys in the PEM formats that predate OpenSSH's own: PKCS#8 (also
// encrypted), PKCS#1 RSA, SEC 1 EC and DSA, the last three also under the
// legacy header encryption (Proc-Type / DEK-Info). OpenSSL reads them all.
#include <openssl/evp.h>

#include <memory>
#include <string_view>

#include "platform/error.h"
#include "ssh/pem_block.h"

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// Whether the block's type is one of the formats above.
bool isPemKeyType(std::string_view type);

// The key of a block of one of those types; with a non-empty passphrase the
// block must be encrypted, with an empty one it must not be.
Result<EvpPkeyPtr> decodePemKey(const PemBlock& block, std::string_view passphrase);

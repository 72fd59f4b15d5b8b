#pragma once
// The OpenSSH private-key container ("openssh-key-v1"): reading its clear
// header, checking an unencrypted key's private section, and writing an
// unencrypted Ed25519 key.
#include <string>
#include <string_view>

#include "platform/error.h"

constexpr std::string_view kOpensshBlockType = "OPENSSH PRIVATE KEY";

struct OpensshContainer {
  std::string cipher, kdf, kdfOptions;
  std::string publicBlob;      // the clear public key of the one key inside
  std::string privateSection;  // encrypted unless cipher is "none"
  std::string trailer;         // the tag that AEAD ciphers append; empty for the others

  bool encrypted() const { return cipher != "none" || kdf != "none"; }
  // The algorithm name at the head of the public blob.
  std::string publicType() const;
};

Result<OpensshContainer> parseOpensshContainer(std::string_view bytes);

// A container with nothing after its private section.
Status checkNoTrailer(const OpensshContainer& c);

// Only these algorithms are read from OpenSSH containers.
bool opensshTypeHandled(std::string_view type);

// Checks an unencrypted private section: equal check-ints, a handled key type,
// and the padding 1, 2, 3 … after the comment.
Status checkClearPrivateSection(std::string_view section);

// The encrypted container is accepted only with the bcrypt derivation and one of
// the two ciphers below; anything else is refused before any decryption runs.
Status checkEncryptionScheme(const OpensshContainer& c);

// An unencrypted container holding one Ed25519 key: the 32-byte seed, the
// 32-byte public key and the comment. checkInt is the random value that
// OpenSSH uses to tell a right passphrase from a wrong one.
std::string writeOpensshEd25519(std::string_view seed, std::string_view pub,
                                std::string_view comment, uint32_t checkInt);

// The public key blob of an Ed25519 key (RFC 8709).
std::string ed25519PublicBlob(std::string_view pub);

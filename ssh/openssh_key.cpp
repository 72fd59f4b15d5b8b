/*
 * Reads and checks the OpenSSH key container, and builds unencrypted Ed25519 ones.
 * parseOpensshContainer splits the bytes into the clear header fields, the private section and any
 * trailer. checkClearPrivateSection validates an unencrypted private section, and
 * checkEncryptionScheme admits an encrypted container by its KDF, cipher and sizes.
 * writeOpensshEd25519 goes the other way: it pads a private section to a multiple of 8 bytes and
 * wraps it in a container whose cipher and KDF are "none".
 */
#include "ssh/openssh_key.h"

#include <array>

#include "ssh/key_wire.h"
#include "ssh/quoted.h"

namespace {

// The magic includes its terminating NUL, so the view is built with an explicit length of 15; a
// view from the plain literal would stop at 14.
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr std::array<std::string_view, 5> kHandled = {
    "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", kEd25519};

std::unexpected<Error> malformed() {
  return failure("ssh: malformed OpenSSH private key");
}

// The fields after the key type in a private section, by algorithm: strings
// (mpints read the same way) up to the comment.
int privateFieldCount(std::string_view type) {
  if (type == "ssh-rsa") return 6;  // n, e, d, iqmp, p, q
  if (type == kEd25519) return 2;   // public key, seed and public key
  return 3;                         // curve name, public point, private scalar
}

}  // namespace

std::string OpensshContainer::publicType() const {
  WireReader r(publicBlob);
  std::string_view t = r.str();
  return r.ok() ? std::string(t) : std::string();
}

Result<OpensshContainer> parseOpensshContainer(std::string_view bytes) {
  if (!bytes.starts_with(kMagic)) return failure("ssh: invalid openssh private key format");
  WireReader r(bytes.substr(kMagic.size()));
  OpensshContainer c;
  c.cipher = r.str();
  c.kdf = r.str();
  c.kdfOptions = r.str();
  // The key count is judged only when the reads so far succeeded; a truncated header falls through
  // to the malformed result below.
  uint32_t count = r.u32();
  if (r.ok() && count != 1) return failure("ssh: multi-key files are not supported");
  c.publicBlob = r.str();
  c.privateSection = r.str();
  if (!r.ok()) return malformed();
  // Whatever follows the private section is kept as the trailer; checkNoTrailer decides elsewhere
  // whether it is allowed.
  c.trailer = r.rest();
  return c;
}

Status checkNoTrailer(const OpensshContainer& c) {
  if (!c.trailer.empty()) return malformed();
  return {};
}

bool opensshTypeHandled(std::string_view type) {
  for (auto t : kHandled)
    if (t == type) return true;
  return false;
}

Status checkClearPrivateSection(std::string_view section) {
  WireReader r(section);
  uint32_t check1 = r.u32(), check2 = r.u32();
  if (!r.ok()) return malformed();
  if (check1 != check2) return failure("ssh: checkint mismatch");
  std::string_view type = r.str();
  if (!r.ok()) return malformed();
  if (!opensshTypeHandled(type)) return failure("ssh: unhandled key type");
  // The private fields are skipped, not inspected: only their framing must hold, and a section
  // that is too short fails the ok() check after the comment.
  for (int i = privateFieldCount(type); i > 0; --i) r.str();
  r.str();  // comment
  if (!r.ok()) return malformed();
  // The padding must be the bytes 1, 2, 3 … in order, so a 3-byte tail must read 01 02 03; an
  // empty tail passes.
  std::string_view pad = r.rest();
  for (size_t i = 0; i < pad.size(); ++i)
    if (uint8_t(pad[i]) != uint8_t(i + 1)) return failure("ssh: padding not as expected");
  return {};
}

Status checkEncryptionScheme(const OpensshContainer& c) {
  if (c.kdf != "bcrypt")
    return failure("ssh: unknown KDF " + quoted(c.kdf) + ", only supports \"bcrypt\"");
  if (c.cipher != "aes256-ctr" && c.cipher != "aes256-cbc")
    return failure("ssh: unknown cipher " + quoted(c.cipher) +
                   ", only supports \"aes256-ctr\" or \"aes256-cbc\"");
  if (auto st = checkNoTrailer(c); !st) return st;
  WireReader r(c.kdfOptions);
  std::string_view salt = r.str();
  uint32_t rounds = r.u32();
  // The KDF options must be exactly a non-empty salt and a non-zero round count, with no bytes
  // left over.
  if (!r.ok() || !r.empty() || salt.empty() || rounds == 0) return malformed();
  // Whole cipher blocks only, as the decryption requires.
  if (c.privateSection.empty() || c.privateSection.size() % 16 != 0) return malformed();
  return {};
}

std::string ed25519PublicBlob(std::string_view pub) {
  WireWriter w;
  w.str(kEd25519);
  w.str(pub);
  return std::move(w.bytes());
}

std::string writeOpensshEd25519(std::string_view seed, std::string_view pub,
                                std::string_view comment, uint32_t checkInt) {
  WireWriter priv;
  priv.u32(checkInt);
  priv.u32(checkInt);
  priv.str(kEd25519);
  priv.str(pub);
  // For Ed25519 the private field is the 32-byte seed followed by the 32-byte public key, 64 bytes
  // in all.
  priv.str(std::string(seed) + std::string(pub));
  priv.str(comment);
  // The cipher "none" has 8-byte blocks.
  for (uint8_t pad = 1; priv.bytes().size() % 8 != 0; ++pad) priv.raw(std::string(1, char(pad)));

  WireWriter w;
  w.raw(kMagic);
  w.str("none");
  w.str("none");
  w.str("");
  w.u32(1);
  w.str(ed25519PublicBlob(pub));
  w.str(priv.bytes());
  return std::move(w.bytes());
}

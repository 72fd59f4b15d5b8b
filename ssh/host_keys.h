#pragma once
// Server address texts and host-key fingerprints.
#include <string>

#include "platform/error.h"
#include "store/records.h"

struct ssh_key_struct;

// "[addr]:port" when the address holds a colon, else "addr:port"; port 0 means 22.
std::string addressText(const Host& h);
int portOf(const Host& h);
// "SHA256:" and the unpadded base64 of the SHA-256 digest of the key blob.
Result<std::string> fingerprint(ssh_key_struct* key);

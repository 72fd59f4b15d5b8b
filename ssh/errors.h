#pragma once
// The connection errors that callers recognise through a cause chain.
#include <string>
#include <tuple>

#include "platform/error.h"
#include "store/records.h"

// An unknown or changed host key: what the user needs to decide whether to trust it.
struct HostKeyError {
  std::string HostPort, KeyType, Fingerprint, Previous;

  static constexpr auto fields() {
    return std::tuple{field("host_port", &HostKeyError::HostPort),
                      field("key_type", &HostKeyError::KeyType),
                      field("fingerprint", &HostKeyError::Fingerprint),
                      field("previous", &HostKeyError::Previous)};
  }
};
Error hostKeyError(HostKeyError record);

// The server needs a password that the program does not have.
struct PasswordRequired {};
Error passwordRequired();

// The short text shown to the user for a connection error.
std::string friendly(const Error* e);

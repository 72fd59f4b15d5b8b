#pragma once
// The TCP connection under a direct SSH dial: every resolved address is tried
// within one time limit, and failures are worded so that the friendly texts
// recognise them ("i/o timeout", "connection refused", "no such host").
#include <chrono>
#include <string>

#include "platform/error.h"

// A connected, blocking socket with keep-alive probing and a bound on unacknowledged data.
Result<int> dialTcp(const std::string& host, int port, std::chrono::milliseconds limit);

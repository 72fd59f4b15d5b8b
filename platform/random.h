#pragma once
#include <cstddef>
#include <string>

// Fills buf from the operating system's secure random source; aborts the
// process if that source fails, since nothing safe can go on without it.
void randomBytes(void* buf, size_t n);
std::string randomBytes(size_t n);
std::string hexLower(std::string_view bytes);

#pragma once
// Local files and test data for the file tests.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

inline void putFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that are the same for the same length, and anything but text.
inline std::string randomBytes(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

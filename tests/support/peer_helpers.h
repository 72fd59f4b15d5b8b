#pragma once
// Small helpers for tests that run network peers on 127.0.0.1.
#include <string>
#include <vector>

// Runs a program to its end without a shell; its exit status, or -1.
int runArgs(const std::vector<std::string>& argv, std::string* output = nullptr);
// A port on 127.0.0.1 that nothing listens on right now.
int freePort();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitListening(int port, int timeoutMs = 10000);
// Reads a whole file ("" when missing).
std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text, int mode = 0600);

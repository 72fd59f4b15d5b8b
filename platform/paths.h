#pragma once
#include <string>

#include "platform/error.h"

// The user's configuration folder: $XDG_CONFIG_HOME, else ~/.config.
Result<std::string> configDir();
// The program's data folder inside it, created with its parents (mode 0700).
Result<std::string> dataDir();
// Creates a folder and its parents with the given mode; existing folders are fine.
Status makeDirs(const std::string& path, unsigned mode);
// The folder of the running executable.
std::string executableDir();

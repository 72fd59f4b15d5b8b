#pragma once
// The short mode text of a listing: type and special letters, then rwx bits.
#include <cstdint>
#include <string>

// "d" folder, "L" link, "D" device, "p" pipe, "S" socket, "u" set-user-ID,
// "g" set-group-ID, "c" character device, "t" sticky, in that order (or "-"
// when none holds), then nine permission letters: 0100644 gives -rw-r--r--.
std::string modeText(uint32_t mode);

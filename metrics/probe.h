#pragma once
// The shell script run on a server for one dashboard sample. Its output is a
// small text protocol: each "@@NAME" line opens a section that the parser
// (metrics/parse.h) reads by fixed rules, so the text must stay exactly as it is.
#include <string_view>

inline constexpr std::string_view probeScript =
    "LC_ALL=C\n"
    "echo '@@STAT'; head -1 /proc/stat; grep -c '^cpu[0-9]' /proc/stat\n"
    "echo '@@MEM'; grep -E '^(MemTotal|MemAvailable|SwapTotal|SwapFree):' /proc/meminfo\n"
    "echo '@@LOAD'; cat /proc/loadavg\n"
    "echo '@@UP'; cat /proc/uptime\n"
    "echo '@@NET'; cat /proc/net/dev\n"
    "echo '@@DISK'; df -P -k -x tmpfs -x devtmpfs -x overlay -x squashfs 2>/dev/null\n"
    "echo '@@IO'; cat /proc/diskstats\n"
    "echo '@@PS'; ps -eo pid,comm,%cpu,%mem --sort=-%cpu 2>/dev/null | head -n 9\n"
    "echo '@@INFO'; hostname; (. /etc/os-release 2>/dev/null; echo \"$PRETTY_NAME\"); uname -r; "
    "uname -m; grep -m1 'model name' /proc/cpuinfo | cut -d: -f2\n"
    "echo '@@SVC'; systemctl --failed --no-legend --plain 2>/dev/null | head -n 10\n"
    "echo '@@DOCKER'; docker ps -a --format '{{.Names}}|{{.Status}}|{{.Image}}' 2>/dev/null | "
    "head -n 30\n"
    "echo '@@END'";

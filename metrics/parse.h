#pragma once
// Reading the probe's output (metrics/probe.h) into a sample. Nothing in the
// output makes reading fail: unreadable numbers are 0, short lines are left
// out and missing sections leave their members zero or empty.
#include <cstdint>
#include <string_view>
#include <vector>

#include "metrics/snapshot.h"

namespace metrics {

// A decimal integer with an optional sign, white space around it ignored;
// anything else is 0, and a value beyond the 64-bit range is the largest value
// of its sign.
int64_t atoi64(std::string_view s);
// A decimal number (an exponent allowed), white space around it ignored;
// anything else, and a value beyond the range of a double, is 0. The result is
// always finite, so every figure of a sample can be written as JSON.
double atof(std::string_view s);
// The pieces of a line between runs of spaces, tabs and carriage returns.
void splitFields(std::string_view line, std::vector<std::string_view>& out);
// True for a whole block device (sda, vdb, nvme0n1, mmcblk0), false for
// partitions, device-mapper, loop, RAID, optical and memory devices.
bool isWholeDisk(std::string_view name);

// The kernel's cumulative counters of one sample, from which rates are made.
struct Counters {
  int64_t idle = 0;        // idle plus I/O-wait ticks over all CPUs
  int64_t total = 0;       // the first eight CPU time counters, ticks
  int64_t rx = 0, tx = 0;  // bytes over the counted network interfaces
  int64_t rd = 0, wr = 0;  // bytes read from and written to whole disks
};

struct Reading {
  Snapshot sample;  // everything but the time and the rates
  Counters counters;
  bool hasStat = false;  // the output held a "STAT" section
};

Reading read(std::string_view output);

}  // namespace metrics

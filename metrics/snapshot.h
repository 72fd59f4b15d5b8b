/*
 * Each type names its JSON keys in fields(), pairing every key with a member in tuple order.
 * metrics::read fills all Snapshot members except At, CPU and the four rates, which Metrics::Parse
 * sets using the previous sample's counters.
 */
#pragma once
// One dashboard sample of a server, as the page receives it. Lists that got no
// element are written as JSON null; the page reads null as empty.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "store/records.h"

struct Disk {
  std::string Mount;
  // Bytes: df's KiB times 1024, with Total taken as used plus available.
  int64_t Used = 0, Total = 0;
  // Used as a percent of Total; left 0 when Total is 0.
  double Pct = 0;

  static constexpr auto fields() {
    return std::tuple{field("mount", &Disk::Mount), field("used", &Disk::Used),
                      field("total", &Disk::Total), field("pct", &Disk::Pct)};
  }
};

struct ProcRow {
  // PID stays text, as ps printed it.
  std::string PID, Name;
  double CPU = 0, Mem = 0;

  static constexpr auto fields() {
    return std::tuple{field("pid", &ProcRow::PID), field("name", &ProcRow::Name),
                      field("cpu", &ProcRow::CPU), field("mem", &ProcRow::Mem)};
  }
};

struct ContainerRow {
  std::string Name, Status, Image;

  static constexpr auto fields() {
    return std::tuple{field("name", &ContainerRow::Name), field("status", &ContainerRow::Status),
                      field("image", &ContainerRow::Image)};
  }
};

struct Snapshot {
  // Wall-clock milliseconds since the epoch, from Metrics::Instant.
  int64_t At = 0;
  // Busy percent from the change in CPU ticks since the previous sample; 0 on the first sample, or
  // when the tick total did not grow.
  double CPU = 0;
  int64_t Cores = 0;
  // Bytes, from the kB figures in /proc/meminfo.
  int64_t MemUsed = 0, MemTotal = 0;
  double MemPct = 0, SwapPct = 0;
  // Averages over 1, 5 and 15 minutes; always three elements.
  std::vector<double> Load = std::vector<double>(3, 0.0);
  // Whole seconds since boot.
  int64_t Uptime = 0;
  // Bytes per second since the previous sample; 0 on the first sample, or when a counter went
  // back.
  double RxRate = 0, TxRate = 0, ReadRate = 0, WriteRate = 0;
  List<Disk> Disks;
  List<ProcRow> Procs;
  std::string Hostname, OS, Kernel, Arch, CPUModel;
  List<std::string> Failed;
  List<ContainerRow> Containers;

  static constexpr auto fields() {
    return std::tuple{field("at", &Snapshot::At),
                      field("cpu", &Snapshot::CPU),
                      field("cores", &Snapshot::Cores),
                      field("mem_used", &Snapshot::MemUsed),
                      field("mem_total", &Snapshot::MemTotal),
                      field("mem_pct", &Snapshot::MemPct),
                      field("swap_pct", &Snapshot::SwapPct),
                      field("load", &Snapshot::Load),
                      field("uptime", &Snapshot::Uptime),
                      field("rx_rate", &Snapshot::RxRate),
                      field("tx_rate", &Snapshot::TxRate),
                      field("read_rate", &Snapshot::ReadRate),
                      field("write_rate", &Snapshot::WriteRate),
                      field("disks", &Snapshot::Disks),
                      field("procs", &Snapshot::Procs),
                      field("hostname", &Snapshot::Hostname),
                      field("os", &Snapshot::OS),
                      field("kernel", &Snapshot::Kernel),
                      field("arch", &Snapshot::Arch),
                      field("cpu_model", &Snapshot::CPUModel),
                      field("failed", &Snapshot::Failed),
                      field("containers", &Snapshot::Containers)};
  }
};

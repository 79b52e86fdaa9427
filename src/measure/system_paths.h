// SystemPaths: every fixed place the measurements read, with the real paths as defaults, so that
// tests point the readers at a temporary tree of captured files.
#pragma once

#include <string>

namespace korvane {

struct SystemPaths {
  std::string Root = "/";                            // listed for volume1, volume2...
  std::string DsmVersion = "/etc.defaults/VERSION";  // KEY=value, productversion
  std::string HardwareVersion = "/proc/sys/kernel/syno_hw_version";  // model, first choice
  std::string DeviceTreeModel = "/proc/device-tree/model";           // model, second choice
  std::string KernelRelease = "/proc/sys/kernel/osrelease";          // kernel_version
  std::string Meminfo = "/proc/meminfo";                             // memory facts
  std::string Loadavg = "/proc/loadavg";                             // load_1m
  std::string Uptime = "/proc/uptime";                               // uptime_seconds
};

}  // namespace korvane

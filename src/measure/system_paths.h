// SystemPaths: every fixed place the measurements read, with the real paths as defaults, so that
// tests point the readers at a temporary tree of captured files.
#pragma once

#include <string>

namespace korvane {

struct SystemPaths {
  std::string root = "/";                            // listed for volume1, volume2...
  std::string dsmVersion = "/etc.defaults/VERSION";  // KEY=value, productversion
  std::string hardwareVersion = "/proc/sys/kernel/syno_hw_version";  // model, first choice
  std::string deviceTreeModel = "/proc/device-tree/model";           // model, second choice
  std::string kernelRelease = "/proc/sys/kernel/osrelease";          // kernel_version
  std::string meminfo = "/proc/meminfo";                             // memory facts
  std::string loadavg = "/proc/loadavg";                             // load_1m
  std::string uptime = "/proc/uptime";                               // uptime_seconds
};

}  // namespace korvane

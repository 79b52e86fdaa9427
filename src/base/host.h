// The machine's host name, the default name of the device.
#pragma once

#include <string>

namespace korvane {

// The machine's host name as the system gives it, or "NAS Synology" when the system reports an
// error. Never fails.
std::string hostname();

}  // namespace korvane

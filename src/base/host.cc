/*
 * Takes the name from uname's node name field.
 */
#include "base/host.h"

#include <sys/utsname.h>

namespace korvane {

std::string hostname() {
  utsname names{};
  if (uname(&names) != 0) return "NAS Synology";
  return names.nodename;
}

}  // namespace korvane

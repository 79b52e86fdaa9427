#include "web/loopback_listener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/files.h"

namespace korvane {
namespace {

constexpr std::string_view kListen = "0A";  // TCP_LISTEN as the kernel prints a socket's state

// The next field of `line` (runs of blanks separate fields), removed from it; "" at the end.
std::string_view nextField(std::string_view& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  size_t end = std::min(line.find(' '), line.size());
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// Exactly `digits` hexadecimal digits as a number.
std::optional<uint32_t> hexNumber(std::string_view text, size_t digits) {
  uint32_t value = 0;
  if (text.size() != digits) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The bytes of an address as the kernel prints it: each group of 8 hex digits is one 32-bit word
// of the address in network order, printed as this machine reads that word.
template <size_t N>
std::optional<std::array<unsigned char, N>> addressBytes(std::string_view hex) {
  std::array<unsigned char, N> bytes{};
  if (hex.size() != N * 2) return std::nullopt;
  for (size_t word = 0; word < N / 4; ++word) {
    std::optional<uint32_t> value = hexNumber(hex.substr(word * 8, 8), 8);
    if (!value) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  return bytes;
}

// Whether a socket bound to this local address takes connections to 127.0.0.1.
bool takesLoopback(std::string_view hex, SocketTable kind) {
  constexpr std::array<unsigned char, 4> kLoopback{127, 0, 0, 1};
  constexpr std::array<unsigned char, 4> kAny{0, 0, 0, 0};
  if (kind == SocketTable::kTcp) {
    auto bytes = addressBytes<4>(hex);
    return bytes && (*bytes == kLoopback || *bytes == kAny);
  }
  auto bytes = addressBytes<16>(hex);
  if (!bytes) return false;
  // :: (which also takes IPv4 unless the socket is IPv6-only, which the table does not show), or
  // an IPv4-mapped 127.0.0.1 or 0.0.0.0.
  constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::array<unsigned char, 4> last{};
  std::memcpy(last.data(), bytes->data() + 12, 4);
  bool mapped = std::memcmp(bytes->data(), kMapped.data(), kMapped.size()) == 0;
  bool unspecified =
      std::all_of(bytes->begin(), bytes->end(), [](unsigned char b) { return b == 0; });
  return unspecified || (mapped && (last == kLoopback || last == kAny));
}

// The owner of the file `path` names (links followed).
std::optional<uid_t> fileOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace

Result<std::vector<uid_t>> listenerOwners(std::string_view table, SocketTable kind, uint16_t port) {
  std::vector<uid_t> owners;
  size_t addressDigits = kind == SocketTable::kTcp ? 8 : 32;
  bool header = true;
  while (!table.empty()) {
    size_t end = std::min(table.find('\n'), table.size());
    std::string_view line = table.substr(0, end);
    table.remove_prefix(std::min(end + 1, table.size()));
    if (header) {  // "  sl  local_address rem_address   st tx_queue ..."
      header = false;
      continue;
    }
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;
    // "  12: 0100007F:4967 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1026 ..."
    std::string_view rest = line;
    std::string_view slot = nextField(rest);
    std::string_view local = nextField(rest);
    nextField(rest);  // the remote address
    std::string_view state = nextField(rest);
    for (int skipped = 0; skipped < 3; ++skipped) nextField(rest);  // queues, timer, retransmits
    std::string_view uidText = nextField(rest);
    uid_t uid = 0;
    auto [uidEnd, uidError] =
        std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid, 10);
    std::optional<uint32_t> localPort =
        local.size() == addressDigits + 5 && local[addressDigits] == ':'
            ? hexNumber(local.substr(addressDigits + 1), 4)
            : std::nullopt;
    if (!slot.ends_with(':') || !localPort || state.size() != 2 || uidText.empty() ||
        uidError != std::errc() || uidEnd != uidText.data() + uidText.size()) {
      return fail("table des sockets illisible: " + std::string(line));
    }
    if (state == kListen && *localPort == port &&
        takesLoopback(local.substr(0, addressDigits), kind)) {
      owners.push_back(uid);
    }
  }
  return owners;
}

bool ownListenerOn(uint16_t port, const ListenerPaths& paths) {
  Result<std::string> tcp = readFile(paths.tcp);
  if (!tcp) return false;
  Result<std::vector<uid_t>> owners = listenerOwners(*tcp, SocketTable::kTcp, port);
  if (!owners) return false;
  // Without IPv6 in the kernel there is no such table, and no IPv6 listener.
  if (Result<std::string> tcp6 = readFile(paths.tcp6)) {
    Result<std::vector<uid_t>> more = listenerOwners(*tcp6, SocketTable::kTcp6, port);
    if (!more) return false;
    owners->insert(owners->end(), more->begin(), more->end());
  } else if (::access(paths.tcp6.c_str(), F_OK) == 0) {
    return false;
  }
  if (owners->empty()) return false;
  std::optional<uid_t> ours = fileOwner(paths.executable);
  if (!ours) return false;
  return std::all_of(owners->begin(), owners->end(),
                     [&](uid_t owner) { return owner == 0 || owner == *ours; });
}

}  // namespace korvane

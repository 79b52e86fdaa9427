#include "cgi/loopback_listener.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/files.h"

namespace korvane {
namespace {

constexpr uint8_t kTcpListen = 10;          // TCP_LISTEN, a socket's state
constexpr std::string_view kListen = "0A";  // TCP_LISTEN as the kernel's tables print it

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

// Whether a socket bound to this address (4 or 16 bytes, in network order) takes connections to
// 127.0.0.1.
bool takesLoopback(const unsigned char* address, size_t size) {
  static constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};
  static constexpr unsigned char kAny[4] = {0, 0, 0, 0};
  auto v4 = [](const unsigned char* bytes) {
    return std::memcmp(bytes, kLoopback, 4) == 0 || std::memcmp(bytes, kAny, 4) == 0;
  };
  if (size == 4) return v4(address);
  // :: (which also takes IPv4 unless the socket is IPv6-only, which the tables do not show), or
  // an IPv4-mapped 127.0.0.1 or 0.0.0.0.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  bool unspecified = std::all_of(address, address + 16, [](unsigned char b) { return b == 0; });
  return unspecified || (std::memcmp(address, kMapped, 12) == 0 && v4(address + 12));
}

// Whether a socket bound to this address, as the kernel's table prints it, takes connections to
// 127.0.0.1.
bool takesLoopback(std::string_view hex, SocketTable kind) {
  if (kind == SocketTable::kTcp) {
    auto bytes = addressBytes<4>(hex);
    return bytes && takesLoopback(bytes->data(), bytes->size());
  }
  auto bytes = addressBytes<16>(hex);
  return bytes && takesLoopback(bytes->data(), bytes->size());
}

// Asks the kernel's socket-diagnostics interface for the TCP sockets of `family` that listen on
// `port`, and returns the owners of those that take connections to 127.0.0.1; none when the
// kernel cannot answer (no such interface, or an error), so that the caller reads the tables.
std::optional<std::vector<uid_t>> askKernel(int family, uint16_t port) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << kTcpListen;
  message.request.id.idiag_sport = htons(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::vector<uid_t>> owners;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    owners.emplace();
    // Larger than any batch the kernel sends; a batch cut short reads as a failure.
    alignas(nlmsghdr) char buffer[32768];
    for (bool done = false; !done;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      Result<DiagReplies> replies =
          n > 0 ? diagListenerOwners(std::string_view(buffer, static_cast<size_t>(n)), port)
                : fail("pas de réponse du noyau");
      if (!replies) {
        owners.reset();
        break;
      }
      owners->insert(owners->end(), replies->Owners.begin(), replies->Owners.end());
      done = replies->Done;
    }
  }
  ::close(fd);
  return owners;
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

Result<DiagReplies> diagListenerOwners(std::string_view replies, uint16_t port) {
  DiagReplies result;
  while (!replies.empty()) {
    nlmsghdr header{};
    if (replies.size() < sizeof header) return fail("réponse du noyau tronquée");
    std::memcpy(&header, replies.data(), sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > replies.size()) {
      return fail("réponse du noyau tronquée");
    }
    std::string_view payload = replies.substr(sizeof header, header.nlmsg_len - sizeof header);
    replies.remove_prefix(std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), replies.size()));
    if (header.nlmsg_type == NLMSG_DONE) {
      result.Done = true;
      break;
    }
    if (header.nlmsg_type == NLMSG_ERROR) return fail("le noyau refuse la demande");
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    inet_diag_msg socket{};
    if (payload.size() < sizeof socket) return fail("réponse du noyau tronquée");
    std::memcpy(&socket, payload.data(), sizeof socket);
    size_t addressSize = socket.idiag_family == AF_INET ? 4 : 16;
    if (socket.idiag_state == kTcpListen && ntohs(socket.id.idiag_sport) == port &&
        (socket.idiag_family == AF_INET || socket.idiag_family == AF_INET6) &&
        takesLoopback(reinterpret_cast<const unsigned char*>(socket.id.idiag_src), addressSize)) {
      result.Owners.push_back(socket.idiag_uid);
    }
  }
  return result;
}

bool ownListenerOn(uint16_t port, const ListenerPaths& paths) {
  std::optional<std::vector<uid_t>> owners;
  if (paths.askKernel) {
    owners = askKernel(AF_INET, port);
    std::optional<std::vector<uid_t>> more = owners ? askKernel(AF_INET6, port) : std::nullopt;
    if (more) {
      owners->insert(owners->end(), more->begin(), more->end());
    } else {
      owners.reset();
    }
  }
  if (!owners) {
    // A kernel without the socket-diagnostics interface: its tables say the same, at a cost that
    // grows with every socket of the machine, connections included.
    Result<std::string> tcp = readFile(paths.tcp);
    if (!tcp) return false;
    Result<std::vector<uid_t>> fromTable = listenerOwners(*tcp, SocketTable::kTcp, port);
    if (!fromTable) return false;
    owners = std::move(*fromTable);
    // Without IPv6 in the kernel there is no such table, and no IPv6 listener.
    if (Result<std::string> tcp6 = readFile(paths.tcp6)) {
      Result<std::vector<uid_t>> more = listenerOwners(*tcp6, SocketTable::kTcp6, port);
      if (!more) return false;
      owners->insert(owners->end(), more->begin(), more->end());
    } else if (::access(paths.tcp6.c_str(), F_OK) == 0) {
      return false;
    }
  }
  if (owners->empty()) return false;
  std::optional<uid_t> ours = fileOwner(paths.executable);
  if (!ours) return false;
  return std::all_of(owners->begin(), owners->end(),
                     [&](uid_t owner) { return owner == 0 || owner == *ours; });
}

}  // namespace korvane

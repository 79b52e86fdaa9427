#include "cgi/loopback_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/text.h"

namespace korvane {
namespace {

constexpr std::string_view kEstablished = "01";  // TCP_ESTABLISHED as the kernel's table prints it
// Between two questions to the kernel while the agent has not accepted the connection yet: the
// agent usually takes it within a fraction of a millisecond, so the first waits are short; they
// double up to the longest, so that an agent that never takes it costs few questions.
constexpr std::chrono::microseconds kFirstWait{50};
constexpr std::chrono::microseconds kLongestWait{8000};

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
  if (text.size() != digits) return std::nullopt;
  return parseDigits<uint32_t>(text, 16);
}

// "0100007F:4967" as the kernel prints an IPv4 endpoint: the address is the 32-bit word of its
// bytes in network order, printed as this machine reads that word.
std::optional<Endpoint4> tableEndpoint(std::string_view text) {
  if (text.size() != 13 || text[8] != ':') return std::nullopt;
  std::optional<uint32_t> word = hexNumber(text.substr(0, 8), 8);
  std::optional<uint32_t> port = hexNumber(text.substr(9), 4);
  if (!word || !port) return std::nullopt;
  return Endpoint4{.Address = ntohl(*word), .Port = static_cast<uint16_t>(*port)};
}

// Whether a socket's address from the kernel (4 bytes for IPv4, 16 for IPv6) is `address`, an IPv6
// one as its IPv4-mapped form.
bool sameAddress(const uint32_t* words, int family, uint32_t address) {
  if (family == AF_INET) return words[0] == htonl(address);
  return words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) && words[3] == htonl(address);
}

// Asks the kernel's socket-diagnostics interface for the one socket at the far end of `ends` and
// returns its reply; none when the interface cannot be asked.
std::optional<std::string> askKernel(const TcpEnds& ends) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr Header;
    inet_diag_req_v2 Request;
  } message{};
  message.Header.nlmsg_len = sizeof message;
  message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.Header.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its four values
  message.Request.sdiag_family = AF_INET;
  message.Request.sdiag_protocol = IPPROTO_TCP;
  message.Request.idiag_states = ~0u;
  message.Request.id.idiag_sport = htons(ends.Far.Port);
  message.Request.id.idiag_src[0] = htonl(ends.Far.Address);
  message.Request.id.idiag_dport = htons(ends.Near.Port);
  message.Request.id.idiag_dst[0] = htonl(ends.Near.Address);
  message.Request.id.idiag_cookie[0] = message.Request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::string> reply;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buffer[8192];  // one socket's reply, or an error
    ssize_t n;
    do {
      n = ::recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) reply.emplace(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// The far end of `ends` as the kernel says, or as its table says when it cannot be asked; fails
// when neither can be read.
Result<std::optional<SocketOwner>> findFarEnd(const TcpEnds& ends, const PeerPaths& paths) {
  if (paths.AskKernel) {
    if (std::optional<std::string> reply = askKernel(ends)) {
      if (auto found = farEndInDiagReply(*reply, ends)) return found;
    }
  }
  // A kernel without the socket-diagnostics interface: its table says the same, at a cost that
  // grows with every socket of the machine.
  Result<std::string> table = readFile(paths.Tcp);
  if (!table) return fail(table.error());
  return farEndInTable(*table, ends);
}

// The address and port of a socket's end, `local` or remote; none unless it is IPv4.
std::optional<Endpoint4> socketEnd(int fd, bool local) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  int got = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size)
                  : ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (got != 0 || address.sin_family != AF_INET) return std::nullopt;
  return Endpoint4{.Address = ntohl(address.sin_addr.s_addr), .Port = ntohs(address.sin_port)};
}

}  // namespace

Result<std::optional<SocketOwner>> farEndInTable(std::string_view table, const TcpEnds& ends) {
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
    // "  12: 0100007F:4967 0100007F:A2F4 01 00000000:00000000 00:00000000 00000000  1026 0 5012"
    std::string_view rest = line;
    std::string_view slot = nextField(rest);
    std::optional<Endpoint4> local = tableEndpoint(nextField(rest));
    std::optional<Endpoint4> remote = tableEndpoint(nextField(rest));
    std::string_view state = nextField(rest);
    for (int skipped = 0; skipped < 3; ++skipped) nextField(rest);  // queues, timer, retransmits
    std::optional<uid_t> uid = parseDigits<uid_t>(nextField(rest));
    nextField(rest);  // timeout
    std::optional<uint64_t> inode = parseDigits<uint64_t>(nextField(rest));
    if (!slot.ends_with(':') || !local || !remote || state.size() != 2 || !uid || !inode) {
      return fail("table des sockets illisible: " + std::string(line));
    }
    if (state == kEstablished && *local == ends.Far && *remote == ends.Near) {
      return SocketOwner{.Uid = *uid, .Inode = *inode};
    }
  }
  return std::nullopt;
}

Result<std::optional<SocketOwner>> farEndInDiagReply(std::string_view reply, const TcpEnds& ends) {
  while (!reply.empty()) {
    nlmsghdr header{};
    if (reply.size() < sizeof header) return fail("réponse du noyau tronquée");
    std::memcpy(&header, reply.data(), sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > reply.size()) {
      return fail("réponse du noyau tronquée");
    }
    std::string_view payload = reply.substr(sizeof header, header.nlmsg_len - sizeof header);
    reply.remove_prefix(std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), reply.size()));
    if (header.nlmsg_type == NLMSG_DONE) break;
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error{};
      if (payload.size() < sizeof error.error) return fail("réponse du noyau tronquée");
      std::memcpy(&error.error, payload.data(), sizeof error.error);
      if (error.error == -ENOENT) return std::nullopt;
      return fail("le noyau refuse la demande");
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    inet_diag_msg socket{};
    if (payload.size() < sizeof socket) return fail("réponse du noyau tronquée");
    std::memcpy(&socket, payload.data(), sizeof socket);
    int family = socket.idiag_family;
    if ((family == AF_INET || family == AF_INET6) && socket.idiag_state == TCP_ESTABLISHED &&
        ntohs(socket.id.idiag_sport) == ends.Far.Port &&
        ntohs(socket.id.idiag_dport) == ends.Near.Port &&
        sameAddress(socket.id.idiag_src, family, ends.Far.Address) &&
        sameAddress(socket.id.idiag_dst, family, ends.Near.Address)) {
      return SocketOwner{.Uid = socket.idiag_uid, .Inode = socket.idiag_inode};
    }
  }
  return std::nullopt;
}

PeerVerdict judgePeer(const SocketOwner& far, uid_t ours) {
  if (far.Uid != 0) return far.Uid == ours ? PeerVerdict::kOurs : PeerVerdict::kForeign;
  // Root: a process of root's holds it, or (on an older kernel) nobody has accepted it yet.
  return far.Inode != 0 ? PeerVerdict::kOurs : PeerVerdict::kUnknown;
}

bool ownPeer(int fd, const PeerPaths& paths, std::chrono::steady_clock::time_point until) {
  std::optional<Endpoint4> near = socketEnd(fd, true);
  std::optional<Endpoint4> far = socketEnd(fd, false);
  struct stat executable {};
  if (!near || !far || ::stat(paths.Executable.c_str(), &executable) != 0) return false;
  const TcpEnds ends{.Near = *near, .Far = *far};
  for (std::chrono::microseconds wait = kFirstWait;; wait = std::min(wait * 2, kLongestWait)) {
    Result<std::optional<SocketOwner>> found = findFarEnd(ends, paths);
    if (!found) return false;
    PeerVerdict verdict = *found ? judgePeer(**found, executable.st_uid) : PeerVerdict::kUnknown;
    if (verdict != PeerVerdict::kUnknown) return verdict == PeerVerdict::kOurs;
    // Not there yet: the far end of a connection that its listener has not taken.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace korvane

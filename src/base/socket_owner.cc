#include "base/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/text.h"

namespace korvane {
namespace {

// The states in which a socket's owner is still its holder's: established, and half-closed by
// the holder (FIN_WAIT1, FIN_WAIT2), as the table prints them and as the kernel numbers them.
constexpr std::string_view kHeldStates[] = {"01", "04", "05"};
constexpr uint8_t kHeldStateNumbers[] = {TCP_ESTABLISHED, TCP_FIN_WAIT1, TCP_FIN_WAIT2};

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

// A table's endpoint as the kernel prints it: "0100007F:4967" (IPv4) or
// "0000000000000000FFFF00000100007F:4967" (IPv6), each 32-bit word of the address in network
// order, printed as this machine reads that word. An IPv6 address that is not IPv4-mapped is
// read as no address (0.0.0.0), which matches no loopback end. None when it is neither form.
std::optional<Endpoint4> tableEndpoint(std::string_view text) {
  size_t colon = text.find(':');
  if (colon != 8 && colon != 32) return std::nullopt;
  std::optional<uint32_t> port = hexNumber(text.substr(colon + 1), 4);
  if (!port) return std::nullopt;
  std::array<uint32_t, 4> words{};
  for (size_t i = 0; i < colon / 8; ++i) {
    std::optional<uint32_t> word = hexNumber(text.substr(i * 8, 8), 8);
    if (!word) return std::nullopt;
    words[i] = ntohl(*word);
  }
  uint32_t address = words[0];
  if (colon == 32) {
    bool mapped = words[0] == 0 && words[1] == 0 && words[2] == 0xffff;
    address = mapped ? words[3] : 0;
  }
  return Endpoint4{.Address = address, .Port = static_cast<uint16_t>(*port)};
}

// Whether a socket's address from the kernel (4 bytes for IPv4, 16 for IPv6) is `address`, an IPv6
// one as its IPv4-mapped form.
bool sameAddress(const uint32_t* words, int family, uint32_t address) {
  if (family == AF_INET) return words[0] == htonl(address);
  return words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) && words[3] == htonl(address);
}

// One netlink error message of `error`, as the kernel sends it.
std::string errorReply(int error) {
  struct {
    nlmsghdr Header;
    nlmsgerr Error;
  } message{};
  message.Header.nlmsg_len = sizeof message;
  message.Header.nlmsg_type = NLMSG_ERROR;
  message.Error.error = -error;
  return std::string(reinterpret_cast<const char*>(&message), sizeof message);
}

// Asks the kernel's socket-diagnostics interface, through the netlink socket `fd` (opened here
// when it is -1, closed and set back to -1 after a failure), for the one socket at the far end of
// `ends` and returns its reply; none when the interface cannot be asked.
std::optional<std::string> askKernel(int& fd, const TcpEnds& ends, std::optional<int> replacedBy) {
  if (fd < 0) fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  alignas(nlmsghdr) char buffer[8192];  // one socket's reply, or an error
  // A reply left over from an earlier question would be taken for this one's.
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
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
    ssize_t n;
    do {
      n = ::recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) reply.emplace(buffer, static_cast<size_t>(n));
  }
  if (!reply) {
    ::close(fd);
    fd = -1;
  }
  if (reply && replacedBy) reply = errorReply(*replacedBy);
  return reply;
}

// The far end of `ends` in the table at `path`; none when no such table exists and it `mayLack`
// it (a kernel without IPv6 has no tcp6).
Result<std::optional<SocketOwner>> farEndInTableFile(const std::string& path, const TcpEnds& ends,
                                                     bool mayLack) {
  Result<std::string> table = readFile(path);
  if (!table) {
    if (mayLack && !fileIdentity(path)) return std::nullopt;
    return fail(table.error());
  }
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

std::optional<TcpEnds> connectionEnds(int fd) {
  std::optional<Endpoint4> near = socketEnd(fd, true);
  std::optional<Endpoint4> far = socketEnd(fd, false);
  if (!near || !far) return std::nullopt;
  return TcpEnds{.Near = *near, .Far = *far};
}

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
    bool held =
        std::find(std::begin(kHeldStates), std::end(kHeldStates), state) != std::end(kHeldStates);
    if (held && *local == ends.Far && *remote == ends.Near) {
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
      if (payload.size() < sizeof(nlmsgerr::error)) return fail("réponse du noyau tronquée");
      return fail("le noyau refuse la demande");
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    inet_diag_msg socket{};
    if (payload.size() < sizeof socket) return fail("réponse du noyau tronquée");
    std::memcpy(&socket, payload.data(), sizeof socket);
    int family = socket.idiag_family;
    bool held = std::find(std::begin(kHeldStateNumbers), std::end(kHeldStateNumbers),
                          socket.idiag_state) != std::end(kHeldStateNumbers);
    if ((family == AF_INET || family == AF_INET6) && held &&
        ntohs(socket.id.idiag_sport) == ends.Far.Port &&
        ntohs(socket.id.idiag_dport) == ends.Near.Port &&
        sameAddress(socket.id.idiag_src, family, ends.Far.Address) &&
        sameAddress(socket.id.idiag_dst, family, ends.Near.Address)) {
      return SocketOwner{.Uid = socket.idiag_uid, .Inode = socket.idiag_inode};
    }
  }
  return std::nullopt;
}

SocketOwners::~SocketOwners() {
  if (Netlink >= 0) ::close(Netlink);
}

Result<std::optional<SocketOwner>> SocketOwners::farEnd(const TcpEnds& ends) {
  bool kernelFailed = false;
  if (Tables.AskKernel && KernelAnswers) {
    if (std::optional<std::string> reply = askKernel(Netlink, ends, Tables.KernelError)) {
      // Its answer, the socket or none, is the answer.
      if (auto found = farEndInDiagReply(*reply, ends)) return found;
    }
    kernelFailed = true;
  }
  // The kernel cannot be asked or cannot tell: the tables, at a cost that grows with every socket
  // of the machine. An IPv6 socket of an IPv4-mapped address is in the second alone.
  Result<std::optional<SocketOwner>> found = farEndInTableFile(Tables.Tcp, ends, false);
  if (found && !*found) found = farEndInTableFile(Tables.Tcp6, ends, true);
  if (found && *found && kernelFailed) KernelAnswers = false;
  return found;
}

PeerVerdict judgePeer(const SocketOwner& far, uid_t owner, bool rootToo) {
  // Root: a process of root's holds it, or (on an older kernel) nobody holds it at all.
  if (far.Uid == 0 && far.Inode == 0) return PeerVerdict::kUnknown;
  if (far.Uid == owner || (far.Uid == 0 && rootToo)) return PeerVerdict::kOurs;
  return PeerVerdict::kForeign;
}

}  // namespace korvane

/* Local programs that press on the agent's loopback server for the benchmark, as a program of
 * another user on the NAS could:
 *   pressure chunk PORT MIB        one connection whose chunk-size line never ends: its chunk
 *                                  extension goes on for MIB MiB or until the server closes the
 *                                  connection; prints "sent N KiB"
 *   pressure requests PORT COUNT SECONDS
 *                                  COUNT connections, each sending one request (pairing and status
 *                                  requests in turn), held for SECONDS; prints "sent N, busy M"
 *                                  (M answered 503 "Agent occupé")
 *   pressure stall                 a service that never answers: listens on a free loopback port,
 *                                  prints "listening on 127.0.0.1:PORT", takes every connection and
 *                                  reads what comes, answering nothing, until killed */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

static int connect_to(int port) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    perror("pressure: connect");
    exit(1);
  }
  return fd;
}

/* Sends `size` bytes; the count sent before the connection failed. */
static size_t send_all(int fd, const char* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += (size_t)n;
  }
  return sent;
}

static int chunk(int port, int mib) {
  char head[256];
  int length = snprintf(head, sizeof head,
                        "POST /api/enroll HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5;x=",
                        port);
  static char block[1 << 20];
  memset(block, 'e', sizeof block);
  int fd = connect_to(port);
  struct timeval patience = {.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  size_t sent = send_all(fd, head, (size_t)length);
  int open = sent == (size_t)length;
  for (int i = 0; open && i < mib; ++i) {
    size_t n = send_all(fd, block, sizeof block);
    sent += n;
    open = n == sizeof block;
  }
  close(fd);
  printf("sent %zu KiB\n", sent / 1024);
  return 0;
}

static int requests(int port, int count, int seconds) {
  char pairing[256], status[128];
  int pairingLength = snprintf(pairing, sizeof pairing,
                               "POST /api/enroll HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                               "Content-Type: application/json\r\nContent-Length: 4\r\n\r\nnull",
                               port);
  int statusLength = snprintf(status, sizeof status,
                              "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", port);
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  int* fds = calloc((size_t)count, sizeof *fds);
  for (int i = 0; i < count; ++i) {
    fds[i] = connect_to(port);
    /* The server may have closed it already to make room: the send may fail. */
    if (i % 2 == 0) {
      send_all(fds[i], pairing, (size_t)pairingLength);
    } else {
      send_all(fds[i], status, (size_t)statusLength);
    }
  }
  sleep((unsigned)seconds);
  int busy = 0;
  for (int i = 0; i < count; ++i) {
    char answer[512];
    ssize_t n = recv(fds[i], answer, sizeof answer - 1, MSG_DONTWAIT);
    if (n > 0) {
      answer[n] = '\0';
      if (strstr(answer, "Agent occup") != NULL) ++busy;
    }
    close(fds[i]);
  }
  free(fds);
  printf("sent %d, busy %d\n", count, busy);
  return 0;
}

static int stall(void) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 128) != 0 || getsockname(listener, (struct sockaddr*)&address, &size) != 0) {
    perror("pressure: listen");
    return 1;
  }
  printf("listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
  fflush(stdout);
  struct pollfd fds[1024] = {{.fd = listener, .events = POLLIN}};
  nfds_t count = 1;
  for (;;) {
    if (poll(fds, count, -1) <= 0) continue;
    for (nfds_t i = 1; i < count; ++i) {
      char buffer[4096];
      if (fds[i].revents != 0 && read(fds[i].fd, buffer, sizeof buffer) <= 0) {
        close(fds[i].fd);
        fds[i--] = fds[--count];
      }
    }
    if ((fds[0].revents & POLLIN) && count < 1024) {
      int fd = accept(listener, NULL, NULL);
      if (fd >= 0) fds[count++] = (struct pollfd){.fd = fd, .events = POLLIN};
    }
  }
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "chunk") == 0) return chunk(atoi(argv[2]), atoi(argv[3]));
  if (argc == 5 && strcmp(argv[1], "requests") == 0) {
    return requests(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  }
  if (argc == 2 && strcmp(argv[1], "stall") == 0) return stall();
  fprintf(stderr,
          "usage: pressure chunk PORT MIB | pressure requests PORT COUNT SECONDS | "
          "pressure stall\n");
  return 2;
}

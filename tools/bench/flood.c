/* A local program that floods the agent's loopback server for the benchmark: it opens COUNT
 * connections to 127.0.0.1:PORT (every tenth sends half a request header, the rest nothing),
 * holds them all for SECONDS, then closes them and ends. Prints "opened N in MS ms" once they are
 * open. Raises its own limit on descriptors to make room.
 * Usage: flood PORT COUNT SECONDS */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: flood PORT COUNT SECONDS\n");
    return 2;
  }
  int port = atoi(argv[1]), count = atoi(argv[2]), seconds = atoi(argv[3]);
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  int* fds = calloc((size_t)count, sizeof *fds);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static const char half[] = "GET /api/status HTTP/1.1\r\nHost: 127";
  double start = now_ms();
  int opened = 0;
  for (int i = 0; i < count; ++i) {
    fds[i] = socket(AF_INET, SOCK_STREAM, 0);
    if (fds[i] < 0 || connect(fds[i], (struct sockaddr*)&address, sizeof address) != 0) {
      perror("flood: connect");
      break;
    }
    ++opened;
    if (i % 10 == 0) send(fds[i], half, sizeof half - 1, MSG_NOSIGNAL);
  }
  printf("opened %d in %.0f ms\n", opened, now_ms() - start);
  fflush(stdout);
  sleep((unsigned)seconds);
  for (int i = 0; i < opened; ++i) close(fds[i]);
  free(fds);
  return opened == count ? 0 : 1;
}

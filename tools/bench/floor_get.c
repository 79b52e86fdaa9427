/* The floor of a CGI round trip for the benchmark: the least a program can do to fetch the
 * status route from the agent's loopback server and write the answer on standard output. One
 * GET over a plain socket, no parsing; built static so that no dynamic loading is counted.
 * With "idle" instead of a port it only waits: the memory floor of any process.
 * Usage: floor_get PORT | floor_get idle */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "idle") == 0) {
    pause();
    return 0;
  }
  int port = argc > 1 ? atoi(argv[1]) : 18791;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  char request[128];
  int length = snprintf(request, sizeof request,
                        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n",
                        port);
  if (write(fd, request, (size_t)length) != length) return 1;
  char buffer[16384];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    if (write(STDOUT_FILENO, buffer, (size_t)n) != n) return 1;
  }
  close(fd);
  return n < 0;
}

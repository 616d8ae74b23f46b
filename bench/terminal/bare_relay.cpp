// The floor of any terminal forwarder, for bench/service/terminal.sh: holds
// one program (the bench's `ssh -tt ...`) in a pseudo terminal whose host
// side is raw, as the service's terminals are, and copies bytes between its
// master and one TCP connection on 127.0.0.1 with poll, nothing else.
//
//   bare_relay PORT -- PROGRAM ARGS...
//
// It accepts one connection, and ends when either side ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: bare_relay PORT -- PROGRAM ARGS...\n");
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0) {
    std::perror("bare_relay: listen");
    return 1;
  }
  const int peer = accept(listener, nullptr, nullptr);
  if (peer < 0) return 1;
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  termios raw{};
  cfmakeraw(&raw);
  winsize size{24, 80, 0, 0};
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, &raw, &size);
  if (child < 0) return 1;
  if (child == 0) {
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  pollfd fds[2] = {{master, POLLIN, 0}, {peer, POLLIN, 0}};
  char buf[65536];
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) return 0;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(fds[1 - i].fd, buf + done, static_cast<size_t>(n - done));
        if (w <= 0) return 0;
        done += w;
      }
    }
  }
}

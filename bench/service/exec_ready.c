// exec_ready: times one start of a server from just before exec to its
// first 200 answer of GET /healthz, with a poll step of 20 us, then stops
// the server with SIGTERM and waits for its exit. bench/service/run.sh
// builds it with cc and runs it once per start.
//
//   exec_ready --control FILE [--host-port] [--cpus LIST] -- PROGRAM ARGS...
//   exec_ready --stdout-port [--host-port] [--cpus LIST] -- PROGRAM ARGS...
//   exec_ready --port PORT [--host-port] [--cpus LIST] -- PROGRAM ARGS...
//
// --control FILE: the port is the "port" of the JSON record FILE, which
// the server writes once it listens (and must have removed once it has
// exited). --stdout-port: the server prints its port as the first line of
// its standard output. --port PORT: the server listens on that port (its
// configuration says so). --host-port sends "Host: localhost:PORT" (serve
// refuses any other), else "Host: 127.0.0.1". --cpus runs the server on
// the listed cores ("11,12" or "11-12"), this program staying where it is.
// Standard error of the server
// goes to this program's. Prints the nanoseconds from exec to ready on
// standard output; exits 1 (with a note on standard error) when the
// server exits first, or is not ready within 20 s, or leaves FILE behind.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static const int64_t kStep = 20 * 1000;                       // ns between polls
static const int64_t kLimit = 20LL * 1000 * 1000 * 1000;       // ns until not ready
static const int64_t kStopLimit = 20LL * 1000 * 1000 * 1000;   // ns until not stopped

static int64_t Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void Pause(void) {
  struct timespec t = {0, kStep};
  nanosleep(&t, NULL);
}

// The "port" number of a JSON record; 0 while it is missing or not whole.
static int PortOfRecord(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[8192];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  // The record is moved into place whole; a closing brace tells it is.
  if (strchr(buf, '}') == NULL) return 0;
  const char* key = strstr(buf, "\"port\"");
  if (key == NULL) return 0;
  key += 6;
  while (*key == ' ' || *key == ':') key++;
  int port = atoi(key);
  return port > 0 && port < 65536 ? port : 0;
}

// The port on the first line that has come through fd (non-blocking); 0
// while the line is not whole. *got and line keep what came so far.
static int PortOfLine(int fd, char* line, size_t cap, size_t* got) {
  for (;;) {
    ssize_t n = read(fd, line + *got, cap - 1 - *got);
    if (n <= 0) break;
    *got += (size_t)n;
    if (*got == cap - 1) break;
  }
  line[*got] = 0;
  if (strchr(line, '\n') == NULL) return 0;
  int port = atoi(line);
  return port > 0 && port < 65536 ? port : 0;
}

// 1 when GET /healthz on the port answers 200, 0 when the server does not
// listen yet (or closed without an answer), -1 on a fault of this side.
static int Healthy(int port, int host_port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
    close(s);
    return 0;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char req[256];
  int len;
  if (host_port) {
    len = snprintf(req, sizeof req,
                   "GET /healthz HTTP/1.1\r\nHost: localhost:%d\r\nConnection: close\r\n\r\n", port);
  } else {
    len = snprintf(req, sizeof req,
                   "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  if (send(s, req, (size_t)len, MSG_NOSIGNAL) != len) {
    close(s);
    return 0;
  }
  // A listener whose server does not serve yet keeps the connection in its
  // queue: the answer comes the moment it does, so this wait costs the
  // measure nothing.
  char head[13];
  size_t got = 0;
  while (got < 12) {
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = recv(s, head + got, 12 - got, 0);
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(s);
  head[got] = 0;
  return got == 12 && strncmp(head, "HTTP/1.1 200", 12) == 0;
}

static int Usage(void) {
  fprintf(stderr,
          "usage: exec_ready (--control FILE | --stdout-port | --port PORT) [--host-port] "
          "[--cpus LIST] -- "
          "PROGRAM ARGS...\n");
  return 2;
}

// A core list such as "11,12" or "11-14"; 0 when it does not read.
static int ParseCpus(const char* text, cpu_set_t* set) {
  CPU_ZERO(set);
  const char* p = text;
  while (*p) {
    char* end;
    long a = strtol(p, &end, 10);
    if (end == p || a < 0 || a >= CPU_SETSIZE) return 0;
    long b = a;
    if (*end == '-') {
      p = end + 1;
      b = strtol(p, &end, 10);
      if (end == p || b < a || b >= CPU_SETSIZE) return 0;
    }
    for (long c = a; c <= b; c++) CPU_SET((int)c, set);
    if (*end == ',') end++;
    else if (*end != 0) return 0;
    p = end;
  }
  return CPU_COUNT(set) > 0;
}

int main(int argc, char** argv) {
  const char* control = NULL;
  const char* cpus = NULL;
  int stdout_port = 0, host_port = 0, fixed_port = 0, i = 1;
  for (; i < argc; i++) {
    if (strcmp(argv[i], "--control") == 0 && i + 1 < argc) {
      control = argv[++i];
    } else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      fixed_port = atoi(argv[++i]);
      if (fixed_port <= 0 || fixed_port >= 65536) return Usage();
    } else if (strcmp(argv[i], "--stdout-port") == 0) {
      stdout_port = 1;
    } else if (strcmp(argv[i], "--cpus") == 0 && i + 1 < argc) {
      cpus = argv[++i];
    } else if (strcmp(argv[i], "--host-port") == 0) {
      host_port = 1;
    } else if (strcmp(argv[i], "--") == 0) {
      i++;
      break;
    } else {
      return Usage();
    }
  }
  if (i >= argc || (control != NULL) + stdout_port + (fixed_port != 0) != 1) return Usage();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int out[2] = {-1, -1};
  if (stdout_port) {
    if (pipe2(out, O_CLOEXEC) != 0) return perror("pipe2"), 1;
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The child inherits the affinity it is spawned with.
  cpu_set_t own, server;
  if (cpus != NULL) {
    if (!ParseCpus(cpus, &server)) return Usage();
    if (sched_getaffinity(0, sizeof own, &own) != 0) return perror("sched_getaffinity"), 1;
    if (sched_setaffinity(0, sizeof server, &server) != 0) return perror("sched_setaffinity"), 1;
  }
  pid_t pid;
  const int64_t t0 = Now();
  int err = posix_spawn(&pid, argv[i], &actions, NULL, &argv[i], environ);
  if (cpus != NULL) sched_setaffinity(0, sizeof own, &own);
  if (err != 0) {
    fprintf(stderr, "exec_ready: %s: %s\n", argv[i], strerror(err));
    return 1;
  }
  if (out[1] >= 0) close(out[1]);

  char line[64];
  size_t line_got = 0;
  int port = 0, ready = 0;
  int64_t ready_ns = 0;
  for (;;) {
    if (port == 0) {
      if (fixed_port) {
        port = fixed_port;
      } else if (control) {
        port = PortOfRecord(control);
      } else {
        port = PortOfLine(out[0], line, sizeof line, &line_got);
      }
    }
    if (port != 0) {
      int h = Healthy(port, host_port);
      if (h < 0) break;
      if (h > 0) {
        ready_ns = Now() - t0;
        ready = 1;
        break;
      }
    }
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      fprintf(stderr, "exec_ready: %s exited before it was ready\n", argv[i]);
      return 1;
    }
    if (Now() - t0 > kLimit) break;
    Pause();
  }
  kill(pid, SIGTERM);
  const int64_t stop0 = Now();
  int status, exited = 0;
  while (Now() - stop0 < kStopLimit) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = 1;
      break;
    }
    struct timespec t = {0, 1000 * 1000};
    nanosleep(&t, NULL);
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    fprintf(stderr, "exec_ready: %s did not stop within 20 s of SIGTERM\n", argv[i]);
    return 1;
  }
  if (!ready) {
    fprintf(stderr, "exec_ready: %s not ready within 20 s\n", argv[i]);
    return 1;
  }
  struct stat st;
  if (control && stat(control, &st) == 0) {
    fprintf(stderr, "exec_ready: %s left behind\n", control);
    return 1;
  }
  printf("%lld\n", (long long)ready_ns);
  return 0;
}

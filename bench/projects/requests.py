#!/usr/bin/env python3
"""Per-request cost of the confined share against OpenSSH's sftp-server.

The guest's small-file pass (bench/projects/run.sh) goes through sshfs, ssh
and the guest; this measures the server alone, on pipes, with the requests
sshfs sends for each file of such a pass, one file at a time as cat reads
them:
  - lstat: one LSTAT, waiting for its answer;
  - file:  OPEN and LSTAT together, READ of 4 KiB, CLOSE and the next
           file's LSTAT together (the requests arrive two in one read).
Each figure is the median of ROUNDS rounds (5) of COUNT files (3,000), the
servers taking turns; prints microseconds per lstat and per file and the
ratio of the share's time to sftp-server's (below 1 is faster).

  bench/projects/requests.py SFTP-SHARE [ROUNDS] [COUNT]
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

REF = '/usr/lib/openssh/sftp-server'
FXP_INIT, FXP_OPEN, FXP_CLOSE, FXP_READ, FXP_LSTAT = 1, 3, 4, 5, 7
FXP_HANDLE, FXP_DATA, FXP_ATTRS = 102, 103, 105
READ_FLAG = 1


def packet(kind, body):
    return struct.pack('>IB', len(body) + 1, kind) + body


def text(s):
    b = s.encode()
    return struct.pack('>I', len(b)) + b


class Server:
    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.send(packet(FXP_INIT, struct.pack('>I', 3)))
        self.recv()

    def send(self, data):
        self.proc.stdin.write(data)

    def read(self, n):
        out = b''
        while len(out) < n:
            got = self.proc.stdout.read(n - len(out))
            if not got:
                raise SystemExit('bench/projects: the server ended the connection')
            out += got
        return out

    def recv(self):
        length = struct.unpack('>I', self.read(4))[0]
        return self.read(length)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def lstat(srv, path, i):
    srv.send(packet(FXP_LSTAT, struct.pack('>I', i) + text(path)))
    if srv.recv()[0] != FXP_ATTRS:
        raise SystemExit('bench/projects: LSTAT of %s failed' % path)


def one_file(srv, path, next_path, i):
    srv.send(packet(FXP_OPEN, struct.pack('>I', i) + text(path) + struct.pack('>II', READ_FLAG, 0)) +
             packet(FXP_LSTAT, struct.pack('>I', i) + text(path)))
    answer = srv.recv()
    if answer[0] != FXP_HANDLE or srv.recv()[0] != FXP_ATTRS:
        raise SystemExit('bench/projects: OPEN of %s failed' % path)
    handle = answer[5:]
    srv.send(packet(FXP_READ, struct.pack('>I', i) + handle + struct.pack('>QI', 0, 4096)))
    data = srv.recv()
    if data[0] != FXP_DATA or len(data) < 4096:
        raise SystemExit('bench/projects: READ of %s failed' % path)
    srv.send(packet(FXP_CLOSE, struct.pack('>I', i) + handle) +
             packet(FXP_LSTAT, struct.pack('>I', i) + text(next_path)))
    srv.recv()
    if srv.recv()[0] != FXP_ATTRS:
        raise SystemExit('bench/projects: LSTAT of %s failed' % next_path)


def measure(cmd, prefix, count, kind):
    srv = Server(cmd)
    names = ['%s/tree/f%d' % (prefix, i % 100) for i in range(count + 1)]
    start = time.perf_counter()
    for i in range(count):
        if kind == 'lstat':
            lstat(srv, names[i], i)
        else:
            one_file(srv, names[i], names[i + 1], i)
    spent = time.perf_counter() - start
    srv.close()
    return spent / count * 1e6


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    share = os.path.abspath(argv[1])
    rounds = int(argv[2]) if len(argv) > 2 else 5
    count = int(argv[3]) if len(argv) > 3 else 3000
    if not os.access(REF, os.X_OK):
        print('bench/projects: %s is missing (openssh-sftp-server)' % REF, file=sys.stderr)
        return 1
    base = '/dev/shm' if os.path.isdir('/dev/shm') else None
    work = tempfile.mkdtemp(prefix='tolv-sftp-requests.', dir=base)
    try:
        os.mkdir(os.path.join(work, 'tree'))
        for i in range(100):
            with open(os.path.join(work, 'tree', 'f%d' % i), 'wb') as f:
                f.write(os.urandom(4096))
        # Both take the folder's own absolute paths (the guest sees a project
        # folder at its path on this computer).
        servers = {'sftp-server': [REF, '-d', work], 'confined': [share, 'confined', work]}
        print('bench/projects: requests on pipes, median of %d rounds of %d; %d cores, load %s' %
              (rounds, count, os.cpu_count(), os.getloadavg()[0]))
        for kind in ('lstat', 'file'):
            times = {name: [] for name in servers}
            for _ in range(rounds):
                for name, cmd in servers.items():
                    times[name].append(measure(cmd, work, count, kind))
            med = {name: sorted(v)[len(v) // 2] for name, v in times.items()}
            for name in servers:
                print('  %-5s %-12s %8.1f us' % (kind, name, med[name]))
            print('  %-5s confined/sftp-server %.2fx time' % (kind, med['confined'] / med['sftp-server']))
    finally:
        shutil.rmtree(work)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))

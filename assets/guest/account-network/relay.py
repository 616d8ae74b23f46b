# The account relay: runs inside an account's network namespace for the life
# of its link and is the namespace's only way out. Intercepted TCP (port
# 15301), DNS on 127.0.0.1:53 (datagrams and streams), the guest browser's
# SOCKS5 socket and the host-tools port are carried over the upstream socket
# (the guest end of the link's reverse forward) to the host's bridge, each as
# one HTTP/1.1 request whose last header line is the bearer token.
#
# Arguments: upstream socket, browser socket, host-tools socket, host-tools
# port, then optionally "--stdin-auth" (the token is the first line of
# standard input). Prints "ready <pid>" once every listener is open; ends
# when standard input ends, or when a check every 90 s finds no other
# process in its network namespace.
import asyncio
import ipaddress
import os
import socket
import struct
import sys

SHARED_SLOTS = 96
BROWSER_SLOTS = 48
HOST_TOOLS_SLOTS = 32
INTERCEPT_PORT = 15301
REPLY_HEAD_SECONDS = 28
DNS_ANSWER_SECONDS = 25
DNS_MAX = 65535
DNS_STREAM_SECONDS = 5
SOCKS_SECONDS = 10
CHUNK = 65536
IDLE_CHECK_SECONDS = 90
HEAD_MAX = 16384
SO_ORIGINAL_DST = 80


class RouteUnavailable(Exception):
    pass


class Slots:
    def __init__(self, n):
        self.free = n

    def take(self):
        if self.free <= 0:
            return False
        self.free -= 1
        return True

    def give(self):
        self.free += 1


class Relay:
    def __init__(self, upstream, browser, host_tools, host_tools_port, token):
        self.upstream = upstream
        self.browser = browser
        self.host_tools = host_tools
        self.host_tools_port = host_tools_port
        self.token = token
        self.shared = Slots(SHARED_SLOTS)
        self.browser_slots = Slots(BROWSER_SLOTS)
        self.tools_slots = Slots(HOST_TOOLS_SLOTS)
        self.done = None
        self.servers = []
        self.udp = None

    # The request head with the bearer token as its last header line.
    def head(self, request_line, headers):
        lines = [request_line] + headers
        if self.token:
            lines.append("Proxy-Authorization: Bearer " + self.token)
        return ("\r\n".join(lines) + "\r\n\r\n").encode("ascii")

    async def open_upstream(self, request_line, headers, body=b""):
        reader, writer = await asyncio.open_unix_connection(self.upstream, limit=HEAD_MAX)
        try:
            writer.write(self.head(request_line, headers) + body)
            await writer.drain()
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), REPLY_HEAD_SECONDS)
            if not head.startswith(b"HTTP/1.1 200 "):
                raise RouteUnavailable("route unavailable")
            return reader, writer
        except BaseException:
            close(writer)
            raise

    async def resolve_query(self, query):
        if not 1 <= len(query) <= DNS_MAX:
            return None
        headers = ["Host: resolver", "Connection: close", "Content-Length: %d" % len(query)]
        reader, writer = await self.open_upstream("POST /dns HTTP/1.1", headers, query)
        try:
            answer = b""

            async def read_all():
                nonlocal answer
                while True:
                    chunk = await reader.read(CHUNK)
                    if not chunk:
                        return
                    answer += chunk
                    if len(answer) > DNS_MAX:
                        raise RouteUnavailable("dns answer too large")

            await asyncio.wait_for(read_all(), DNS_ANSWER_SECONDS)
            return answer
        finally:
            close(writer)

    # Intercepted TCP: the destination before the redirect, then CONNECT.
    async def intercepted(self, reader, writer):
        if not self.shared.take():
            close(writer)
            return
        try:
            sock = writer.get_extra_info("socket")
            raw = sock.getsockopt(socket.SOL_IP, SO_ORIGINAL_DST, 16)
            port = struct.unpack("!H", raw[2:4])[0]
            address = socket.inet_ntoa(raw[4:8])
            target = "%s:%d" % (address, port)
            up_reader, up_writer = await self.open_upstream(
                "CONNECT %s HTTP/1.1" % target, ["Host: " + target])
            await pipe(reader, writer, up_reader, up_writer)
        except Exception:
            pass
        finally:
            close(writer)
            self.shared.give()

    async def dns_stream(self, reader, writer):
        try:
            raw = await asyncio.wait_for(reader.readexactly(2), DNS_STREAM_SECONDS)
            n = struct.unpack("!H", raw)[0]
            query = await asyncio.wait_for(reader.readexactly(n), DNS_STREAM_SECONDS)
            if not 1 <= len(query) <= DNS_MAX or not self.shared.take():
                return
            try:
                answer = await self.resolve_query(query)
            finally:
                self.shared.give()
            if answer:
                writer.write(struct.pack("!H", len(answer)) + answer)
                await writer.drain()
        except Exception:
            pass
        finally:
            close(writer)

    def dns_datagram(self, data, addr):
        if not 1 <= len(data) <= DNS_MAX or not self.shared.take():
            return

        async def answer():
            try:
                reply = await self.resolve_query(data)
                if reply and self.udp is not None:
                    self.udp.sendto(reply, addr)
            except Exception:
                pass
            finally:
                self.shared.give()

        asyncio.ensure_future(answer())

    def allowed_target(self, address, port):
        if port in (0, 53, INTERCEPT_PORT):
            return False
        ip = ipaddress.IPv4Address(address)
        if ip.is_loopback:
            return address == "127.0.0.1" and port >= 1024 and port != self.host_tools_port
        return True

    def browser_peer_allowed(self, sock):
        """Unix sockets cross network namespaces, so the browser socket
        checks who connects: root, the guest browser's account (the group of
        the socket's folder), or a process inside this namespace. Any other
        process, even one of the same user, never leaves through this
        account's node."""
        try:
            creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            pid, uid, gid = struct.unpack("3i", creds)
            folder_group = os.stat(os.path.dirname(os.path.abspath(self.browser))).st_gid
            if uid == 0 or (folder_group != 0 and gid == folder_group):
                return True
            theirs = os.stat("/proc/%d/ns/net" % pid)
            mine = os.stat("/proc/self/ns/net")
            return pid > 0 and (theirs.st_dev, theirs.st_ino) == (mine.st_dev, mine.st_ino)
        except (OSError, struct.error):
            return False

    async def socks(self, reader, writer):
        if not self.browser_peer_allowed(writer.get_extra_info("socket")):
            close(writer)
            return
        if not self.browser_slots.take():
            close(writer)
            return
        try:
            target = await asyncio.wait_for(self.socks_handshake(reader, writer), SOCKS_SECONDS)
            if target is None:
                return
            address, port = target
            up_reader, up_writer = await asyncio.wait_for(
                asyncio.open_connection(address, port), SOCKS_SECONDS)
            writer.write(b"\x05\x00\x00\x01" + b"\x00" * 6)
            await writer.drain()
            await pipe(reader, writer, up_reader, up_writer)
        except Exception:
            pass
        finally:
            close(writer)
            self.browser_slots.give()

    async def socks_handshake(self, reader, writer):
        version, count = await reader.readexactly(2)
        methods = await reader.readexactly(count)
        if version != 5 or 0 not in methods:
            writer.write(b"\x05\xff")
            await writer.drain()
            return None
        writer.write(b"\x05\x00")
        await writer.drain()
        version, command, reserved, kind = await reader.readexactly(4)
        refuse = b"\x05\x02\x00\x01" + b"\x00" * 6
        if version != 5 or command != 1 or reserved != 0 or kind not in (1, 3):
            code = b"\x07" if command != 1 else b"\x08"
            writer.write(b"\x05" + code + b"\x00\x01" + b"\x00" * 6)
            await writer.drain()
            return None
        if kind == 1:
            address = socket.inet_ntoa(await reader.readexactly(4))
        else:
            length = (await reader.readexactly(1))[0]
            name = (await reader.readexactly(length)).decode("ascii")
            address = None
        port = struct.unpack("!H", await reader.readexactly(2))[0]
        if port in (0, 53, INTERCEPT_PORT):
            writer.write(refuse)
            await writer.drain()
            return None
        if address is None:
            plain = name.rstrip(".") if name.endswith(".") else name
            if plain.lower() == "localhost":
                address = "127.0.0.1"
            else:
                infos = await asyncio.get_running_loop().getaddrinfo(
                    name, port, family=socket.AF_INET, type=socket.SOCK_STREAM)
                if not infos:
                    writer.write(refuse)
                    await writer.drain()
                    return None
                address = infos[0][4][0]
        # The loopback rule holds for the address a name resolves to as well.
        if not self.allowed_target(address, port):
            writer.write(refuse)
            await writer.drain()
            return None
        return address, port

    async def host_tools_conn(self, reader, writer):
        if not self.tools_slots.take():
            close(writer)
            return
        try:
            up_reader, up_writer = await asyncio.open_unix_connection(self.host_tools)
            await pipe(reader, writer, up_reader, up_writer)
        except Exception:
            pass
        finally:
            close(writer)
            self.tools_slots.give()

    def namespace_has_others(self):
        try:
            own = os.stat("/proc/self/ns/net").st_ino
        except OSError:
            return True
        me = os.getpid()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == me:
                continue
            try:
                if os.stat("/proc/%s/ns/net" % entry).st_ino == own:
                    return True
            except OSError:
                continue
        return False

    async def idle_watch(self):
        while True:
            await asyncio.sleep(IDLE_CHECK_SECONDS)
            if not self.namespace_has_others():
                if not self.done.done():
                    self.done.set_result(None)
                return

    async def run(self):
        loop = asyncio.get_running_loop()
        self.done = loop.create_future()

        class Datagrams(asyncio.DatagramProtocol):
            def datagram_received(inner, data, addr):
                self.dns_datagram(data, addr)

        self.udp, _ = await loop.create_datagram_endpoint(Datagrams, local_addr=("127.0.0.1", 53))
        try:
            os.unlink(self.browser)
        except FileNotFoundError:
            pass
        browser = await asyncio.start_unix_server(self.socks, path=self.browser)
        os.chmod(self.browser, 0o660)
        self.servers.append(browser)
        self.servers.append(await asyncio.start_server(self.dns_stream, "127.0.0.1", 53))
        self.servers.append(await asyncio.start_server(self.intercepted, "127.0.0.1", INTERCEPT_PORT))
        self.servers.append(await asyncio.start_server(
            self.host_tools_conn, "127.0.0.1", self.host_tools_port))

        stdin = sys.stdin.buffer.fileno()

        def on_input():
            try:
                data = os.read(stdin, 4096)
            except OSError:
                data = b""
            if not data:
                loop.remove_reader(stdin)
                if not self.done.done():
                    self.done.set_result(None)

        loop.add_reader(stdin, on_input)
        sys.stdout.write("ready %d\n" % os.getpid())
        sys.stdout.flush()
        watch = asyncio.ensure_future(self.idle_watch())
        await self.done
        watch.cancel()
        for server in self.servers:
            server.close()
        self.udp.close()


def close(writer):
    try:
        writer.close()
    except Exception:
        pass


async def copy(reader, writer):
    while True:
        chunk = await reader.read(CHUNK)
        if not chunk:
            break
        writer.write(chunk)
        await writer.drain()
    if writer.can_write_eof():
        writer.write_eof()


# Both directions at once; the pair ends when both copies end or at the
# first error, which cancels the other.
async def pipe(reader_a, writer_a, reader_b, writer_b):
    tasks = [asyncio.ensure_future(copy(reader_a, writer_b)),
             asyncio.ensure_future(copy(reader_b, writer_a))]
    try:
        pending = set(tasks)
        while pending:
            finished, pending = await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
            for task in finished:
                if task.exception() is not None:
                    for other in pending:
                        other.cancel()
                    return
    finally:
        for task in tasks:
            task.cancel()
        close(writer_b)


def main(argv):
    if len(argv) < 4:
        sys.stderr.write("usage: relay UPSTREAM BROWSER HOST_TOOLS PORT [--stdin-auth]\n")
        return 2
    token = ""
    if "--stdin-auth" in argv[4:]:
        token = sys.stdin.buffer.readline().decode("ascii", "replace").strip()
        if not token:
            sys.stderr.write("missing relay authorization\n")
            return 1
    relay = Relay(argv[0], argv[1], argv[2], int(argv[3]), token)
    asyncio.run(relay.run())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

// The user-mode network black-box through tolv-usernet, with the kernel as
// the guest: each case runs in a network namespace of its own (the host
// side, with lo up and 169.254.169.254 on it), where the network starts on
// a control socket and a QEMU socket, and a guest namespace holds tap0
// carried to the QEMU socket by "tolv-usernet guest". Needs root,
// /dev/net/tun and the guest tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/platform/test_temp_dir.h"
#include "tests/support/paths.h"

namespace {

// key=value lines of a script's output.
std::map<std::string, std::string> Values(const std::string& out) {
  std::map<std::string, std::string> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && eq > 0) v[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return v;
}

// The processes of process group pgid that have not ended (zombies, which
// only wait to be reaped, are not counted), each as "pid command".
std::vector<std::string> LiveInGroup(long pgid) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0, group = 0;
    if (!(rest >> state >> ppid >> group) || group != pgid || state == "Z") continue;
    std::ifstream cmdline(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    out.push_back(name + " " + cmd);
  }
  return out;
}

bool Has(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class UsernetNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "network namespaces are not available";
    for (const char* t : {"busybox", "nsenter", "ip", "curl", "socat"}) {
      if (!Has(t)) GTEST_SKIP() << t << " is missing";
    }
    ASSERT_TRUE(dir);
  }

  // Runs body in a fresh host-side namespace after the network and the
  // guest started; $B is tolv-usernet, $D the test's folder, $G the
  // guest's process id, $EP the control socket.
  //
  // With tap_offload ("on" or "off") the guest is a bare namespace instead
  // and the network opens tap0 in it itself (--tap, as the benchmark runs
  // it), with or without the virtio-net header.
  std::string Run(const std::string& body, const std::string& before_guest = "", const std::string& tap_offload = "") {
    std::string d = dir.path();
    std::string script = d + "/case.sh";
    std::ostringstream link;
    if (tap_offload.empty()) {
      link << "$B start --endpoint $EP --qemu-socket $D/q.sock --lease 192.168.5.15=52:55:55:12:34:56 "
           << " 2>$D/start.log &\nSP=$!\n"
           << "for i in $(seq 100); do [ -S $EP ] && break; sleep 0.05; done\n"
           << "ctl() { curl -s --unix-socket $EP \"$@\"; }\n"
           << before_guest << "\n"
           << "$B guest --qemu-socket $D/q.sock --mac 52:55:55:12:34:56 >$D/guest.pid 2>$D/guest.log &\n"
           << "for i in $(seq 100); do [ -s $D/guest.pid ] && break; sleep 0.05; done\n"
           << "G=$(head -1 $D/guest.pid)\n";
    } else {
      link << "unshare -n sleep infinity >/dev/null 2>&1 &\nG=$!\n"
           << "for i in $(seq 100); do [ \"$(readlink /proc/$G/ns/net)\" != \"$(readlink /proc/self/ns/net)\" ] && break; "
           << "sleep 0.05; done\n"
           << "nsenter -t $G -n ip link set lo up\n"
           << "$B start --endpoint $EP --tap tap0 --netns $G --tap-offload " << tap_offload
           << " --lease 192.168.5.15=52:55:55:12:34:56 2>$D/start.log &\nSP=$!\n"
           << "for i in $(seq 100); do [ -S $EP ] && break; sleep 0.05; done\n"
           << "nsenter -t $G -n ip link set tap0 address 52:55:55:12:34:56 mtu 1500 up\n";
    }
    std::ofstream(script) << "set -u\n"
                          << "B=" << USERNET_PATH << "\nD=" << d << "\nEP=$D/ep.sock\n"
                          << "rm -f $EP $D/q.sock $D/guest.pid\n"
                          << "ps -o pgid= -p $$ | tr -d ' ' > $D/pgid\n"
                          << "ip link set lo up\n"
                          << "ip addr add 169.254.169.254/32 dev lo\n"
                          << link.str()
                          << "cat > $D/dhcp.sh <<'EOS'\n#!/bin/sh\n"
                          << "case \"$1\" in bound|renew) ip addr flush dev \"$interface\"; "
                          << "ip addr add \"$ip/$mask\" dev \"$interface\"; ip route add default via \"$router\"; "
                          << "echo \"ip=$ip\nmask=$mask\nrouter=$router\ndns=$dns\nlease=$lease\nmtu=$mtu\" > \"$LEASE_FILE\";; esac\n"
                          << "exit 0\nEOS\nchmod +x $D/dhcp.sh\n"
                          << "guest() { nsenter -t $G -n \"$@\"; }\n"
                          << "dhcp() { LEASE_FILE=$D/lease.txt guest busybox udhcpc -i tap0 -n -q -s $D/dhcp.sh >/dev/null 2>&1; }\n"
                          << "ctl() { curl -s --unix-socket $EP \"$@\"; }\n"
                          << body << "\n"
                          << "kill -TERM $SP; wait $SP; echo start_exit=$?\n"
                          << "kill $(jobs -p) 2>/dev/null\n"
                          // What the case started and that outlives its job
                          // (a command run through nsenter, the child a
                          // forking socat made for a peer) ends with the case.
                          << "trap '' TERM\nkill -TERM 0 2>/dev/null\n";
    // Output to a file: helpers left running in the namespace must not
    // hold the test up.
    std::string cmd = "timeout 120 unshare -n bash " + script + " >" + d + "/out.txt 2>&1";
    (void)std::system(cmd.c_str());
    // Nothing the case started is left running once it is over: each end
    // is waited for, 10 s at most, and what is left then is killed.
    long pgid = 0;
    std::ifstream(d + "/pgid") >> pgid;
    EXPECT_GT(pgid, 1) << "the case did not name its process group";
    if (pgid > 1) {
      std::vector<std::string> left = LiveInGroup(pgid);
      for (int i = 0; i < 200 && !left.empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = LiveInGroup(pgid);
      }
      std::string names;
      for (const std::string& l : left) names += "\n  " + l;
      EXPECT_TRUE(left.empty()) << "processes of the case are left running:" << names;
      if (!left.empty()) ::kill(-static_cast<pid_t>(pgid), SIGKILL);
    }
    std::ifstream in(d + "/out.txt");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  tolv::platform::testing::TempDir dir;
};

TEST_F(UsernetNetns, BeforeTrafficTheControlAPIShowsTheLeasesThenDHCPHandsThemOut) {
  std::string out = Run(R"(
dhcp
cat $D/lease.txt
echo cam_after=$(ctl http://x/cam)
echo sent=$(ctl http://x/stats | grep -o '"BytesSent":[0-9]*')
)",
                        R"(
echo leases=$(ctl http://x/leases)
echo cam=$(ctl http://x/cam)
echo all=$(ctl http://x/services/forwarder/all)
echo notfound=$(ctl http://x/stats/)
)");
  auto v = Values(out);
  EXPECT_EQ(v["leases"], "{\"192.168.5.15\":\"52:55:55:12:34:56\",\"192.168.5.2\":\"5a:94:ef:e4:0c:dd\"}") << out;
  EXPECT_EQ(v["cam"], "{}");
  EXPECT_EQ(v["all"], "[]");
  EXPECT_EQ(v["notfound"], "404 page not found");
  EXPECT_EQ(v["ip"], "192.168.5.15");
  EXPECT_EQ(v["mask"], "24");
  EXPECT_EQ(v["router"], "192.168.5.2");
  EXPECT_EQ(v["dns"], "192.168.5.2");
  EXPECT_EQ(v["lease"], "3600");
  EXPECT_EQ(v["mtu"], "1500");
  EXPECT_EQ(v["cam_after"], "{\"52:55:55:12:34:56\":0}");
  EXPECT_NE(v["sent"], "\"BytesSent\":0");
  EXPECT_EQ(v["start_exit"], "0");
}

TEST_F(UsernetNetns, TheGuestReachesHostLoopbackAndNotTheLinkLocalBlock) {
  std::string out = Run(R"(
dhcp
mkdir -p $D/www && echo "host page" > $D/www/index.html
(cd $D/www && busybox httpd -f -p 127.0.0.1:18080) &
socat TCP-LISTEN:80,bind=169.254.169.254,fork SYSTEM:'echo accepted >> '$D'/metadata.txt' &
socat TCP-LISTEN:18081,bind=127.0.0.1,reuseaddr SYSTEM:'echo peer=$SOCAT_PEERADDR' &
sleep 0.3
echo page=$(guest curl -s -m 5 http://192.168.5.2:18080/)
echo peer_line=$(guest socat -T 5 - TCP:192.168.5.2:18081 </dev/null)
s=$(date +%s%N); guest curl -s -m 5 http://192.168.5.2:18099/ >/dev/null; echo closed_exit=$?; e=$(date +%s%N)
echo closed_ms=$(( (e - s) / 1000000 ))
s=$(date +%s%N); guest curl -s -m 5 http://169.254.169.254/ >/dev/null; echo metadata_exit=$?; e=$(date +%s%N)
echo metadata_ms=$(( (e - s) / 1000000 ))
echo metadata_accepted=$(cat $D/metadata.txt 2>/dev/null | wc -l)
printf '\177\377\377\377' | socat -t 2 - UNIX-CONNECT:$D/q.sock >/dev/null 2>&1
echo page_after_bad_prefix=$(guest curl -s -m 5 http://192.168.5.2:18080/)
echo too_large=$(grep -c 'frame of 2147483647 bytes is too large' $D/start.log)
)");
  auto v = Values(out);
  EXPECT_EQ(v["page"], "host page") << out;
  EXPECT_EQ(v["peer_line"], "peer=127.0.0.1") << out;
  // Refused at once: curl's own limit (5 s) is never reached.
  EXPECT_EQ(v["closed_exit"], "7") << out;
  EXPECT_LT(std::stoi(v["closed_ms"].empty() ? "99999" : v["closed_ms"]), 3000) << out;
  EXPECT_EQ(v["metadata_exit"], "7") << out;
  EXPECT_LT(std::stoi(v["metadata_ms"].empty() ? "99999" : v["metadata_ms"]), 3000) << out;
  EXPECT_EQ(v["metadata_accepted"], "0") << out;
  // A second QEMU connection announcing a huge frame ends; the guest's goes on.
  EXPECT_EQ(v["page_after_bad_prefix"], "host page") << out;
  EXPECT_NE(v["too_large"], "0") << out;
}

TEST_F(UsernetNetns, ZonesAnswerTheGuestAndAnExposeReachesItsListener) {
  std::string out = Run(R"(
dhcp
ctl -X POST -d '{"Name":"example.internal.","Records":[{"Name":"host","IP":"192.168.5.15"},{"Regexp":"^web-[0-9]+$","IP":"192.168.5.9"}]}' http://x/services/dns/add
echo zones=$(ctl http://x/services/dns/all)
echo host=$(guest busybox nslookup host.example.internal 192.168.5.2 2>&1 | grep -A1 'Name:.*host.example.internal' | grep -o 'Address[^:]*: *[0-9.]*' | grep -o '[0-9.]*$')
echo web=$(guest busybox nslookup web-12.example.internal 192.168.5.2 2>&1 | grep -A1 'Name:' | grep -o '192.168.5.9' | head -1)
guest socat TCP-LISTEN:2222,reuseaddr,fork SYSTEM:'echo guest-peer=$SOCAT_PEERADDR' </dev/null >/dev/null 2>&1 &
sleep 0.3
ctl -X POST -d '{"local":"127.0.0.1:12222","remote":"192.168.5.15:2222"}' http://x/services/forwarder/expose
echo again=$(ctl -X POST -d '{"local":"127.0.0.1:12222","remote":"192.168.5.15:2222"}' http://x/services/forwarder/expose)
echo exposed=$(ctl http://x/services/forwarder/all)
echo through=$(socat -T 5 - TCP:127.0.0.1:12222 </dev/null)
ctl -X POST -d '{"local":"127.0.0.1:12222"}' http://x/services/forwarder/unexpose
socat -T 2 - TCP:127.0.0.1:12222 </dev/null >/dev/null 2>&1; echo after_unexpose=$?
)");
  auto v = Values(out);
  EXPECT_EQ(v["zones"],
            "[{\"Name\":\"example.internal.\",\"Records\":[{\"Name\":\"host\",\"IP\":\"192.168.5.15\"},"
            "{\"Name\":\"\",\"IP\":\"192.168.5.9\",\"Regexp\":\"^web-[0-9]+$\"}],\"DefaultIP\":\"\"}]")
      << out;
  EXPECT_EQ(v["host"], "192.168.5.15") << out;
  EXPECT_EQ(v["web"], "192.168.5.9") << out;
  EXPECT_EQ(v["again"], "proxy already running") << out;
  EXPECT_EQ(v["exposed"], "[{\"local\":\"127.0.0.1:12222\",\"remote\":\"192.168.5.15:2222\",\"protocol\":\"tcp\"}]");
  EXPECT_EQ(v["through"], "guest-peer=192.168.5.2") << out;
  EXPECT_NE(v["after_unexpose"], "0") << out;
}

TEST_F(UsernetNetns, TheDriversClientForwardsSSHAndPublishesNames) {
  std::string out = Run(R"(
dhcp
s=$(date +%s%N)
$B client --endpoint $EP --subnet 192.168.5.0 configure-driver --mac 52:55:55:12:34:56 --hostname vuvu-x --ssh-port 12022; echo configure_exit=$?
e=$(date +%s%N); echo configure_ms=$(( (e - s) / 1000000 ))
echo forwards=$(ctl http://x/services/forwarder/all)
echo name=$(guest busybox nslookup vuvu-x.internal 192.168.5.2 2>&1 | grep -A1 'Name:' | grep -o '192.168.5.15' | head -1)
echo gateway_name=$(guest busybox nslookup host.vuvu.internal 192.168.5.2 2>&1 | grep -A1 'Name:' | grep -o '192.168.5.2$' | head -1)
echo resolved=$($B client --endpoint $EP --subnet 192.168.5.0 resolve --mac 52:55:55:12:34:56)
$B client --endpoint $EP --subnet 192.168.5.0 configure-driver --mac 52:55:55:12:34:56 --hostname vuvu-y --ssh-port 0; echo zero_exit=$?
echo forwards_zero=$(ctl http://x/services/forwarder/all)
echo name_zero=$(guest busybox nslookup vuvu-y.internal 192.168.5.2 2>&1 | grep -A1 'Name:' | grep -o '192.168.5.15' | head -1)
echo upper=$(VUVU_USERNET_RESOLVE_IP_ADDRESS_TIMEOUT=0 $B client --endpoint $EP --subnet 192.168.5.0 configure-driver --mac 52:55:55:12:34:5A --hostname vuvu-x --ssh-port 12024 2>&1)
$B client --endpoint $EP --subnet 192.168.5.0 unexpose-ssh --port 12022; echo unexpose_exit=$?
echo forwards_after=$(ctl http://x/services/forwarder/all)
)");
  auto v = Values(out);
  EXPECT_EQ(v["configure_exit"], "0") << out;
  EXPECT_LT(std::stoi(v["configure_ms"].empty() ? "99999" : v["configure_ms"]), 2000) << out;
  EXPECT_EQ(v["forwards"], "[{\"local\":\"127.0.0.1:12022\",\"remote\":\"192.168.5.15:22\",\"protocol\":\"tcp\"}]")
      << out;
  EXPECT_EQ(v["name"], "192.168.5.15") << out;
  EXPECT_EQ(v["gateway_name"], "192.168.5.2") << out;
  EXPECT_EQ(v["resolved"], "192.168.5.15");
  EXPECT_EQ(v["zero_exit"], "0") << out;
  EXPECT_EQ(v["forwards_zero"], v["forwards"]) << "port 0 makes no forward";
  EXPECT_EQ(v["name_zero"], "192.168.5.15") << "the zones are added all the same";
  EXPECT_EQ(v["upper"], "usernet unable to resolve IP for SSH forwarding") << out;
  EXPECT_EQ(v["unexpose_exit"], "0");
  EXPECT_EQ(v["forwards_after"], "[]");
}

TEST_F(UsernetNetns, HalfCloseAndTheLargestDatagramCrossWhole) {
  std::string out = Run(R"(
dhcp
socat TCP-LISTEN:18090,bind=127.0.0.1,reuseaddr SYSTEM:'wc -c' </dev/null >/dev/null 2>&1 &
socat -b 70000 UDP-LISTEN:18091,bind=127.0.0.1,reuseaddr,fork EXEC:cat </dev/null >/dev/null 2>&1 &
sleep 0.3
echo counted=$(head -c 1048576 /dev/zero | guest socat -t 10 - TCP:192.168.5.2:18090 | tr -d ' ')
head -c 65507 /dev/urandom > $D/datagram
echo sent_sum=$(sha256sum < $D/datagram | cut -c1-64)
guest socat -b 70000 -T 5 - UDP:192.168.5.2:18091 < $D/datagram > $D/echoed
echo echoed_size=$(stat -c %s $D/echoed)
echo echoed_sum=$(sha256sum < $D/echoed | cut -c1-64)
)");
  auto v = Values(out);
  EXPECT_EQ(v["counted"], "1048576") << out;
  EXPECT_EQ(v["echoed_size"], "65507") << out;
  EXPECT_EQ(v["echoed_sum"], v["sent_sum"]) << out;
}

TEST_F(UsernetNetns, TwoThousandConnectionsFromFourLocalPortsGetNoResetAndNoSecondSYN) {
  // The guest's kernel opens and closes 2,000 connections in a row to one
  // host port from four local ports. The host's server answers and closes
  // first, so the guest's side is gone at once and each port comes back
  // while the gateway's side of its last connection still lingers: the
  // new SYN must open a new connection at once, never be answered by the
  // old one (which makes the guest reset it and try again).
  if (!Has("python3")) GTEST_SKIP() << "python3 is missing";
  std::string out = Run(R"SH(
dhcp
cat > $D/server.py <<'EOS'
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 18094))
s.listen(64)
while True:
    c, _ = s.accept()
    got = b""
    while not got.endswith(b"\n"):
        d = c.recv(64)
        if not d:
            break
        got += d
    c.sendall(b"OK\n")
    c.close()
EOS
cat > $D/client.py <<'EOS'
import socket, time
ok = failed = 0
codes = {}
slowest = 0.0
for i in range(2000):
    s = socket.socket()
    try:
        start = time.monotonic()
        s.connect(("192.168.5.2", 18094))
        slowest = max(slowest, time.monotonic() - start)
        s.sendall(b"hello\n")
        got = b""
        while True:
            d = s.recv(64)
            if not d:
                break
            got += d
        if got == b"OK\n":
            ok += 1
        else:
            failed += 1
    except OSError as e:
        failed += 1
        codes[e.errno] = codes.get(e.errno, 0) + 1
    finally:
        s.close()
print("answered=%d" % ok)
print("failed=%d" % failed)
print("errnos=%s" % sorted(codes.items()))
print("slowest_connect_ms=%d" % (slowest * 1000))
EOS
python3 $D/server.py </dev/null >/dev/null 2>&1 &
for i in $(seq 100); do [ -n "$(ss -Hltn 'sport = :18094' 2>/dev/null)" ] && break; sleep 0.05; done
guest sh -c 'echo "40000 40003" > /proc/sys/net/ipv4/ip_local_port_range'
echo port_range=$(guest cat /proc/sys/net/ipv4/ip_local_port_range | tr '\t' ' ')
guest python3 $D/client.py
counter() { awk -v k="$2" -v p="$1:" '$1 == p { if (!n) { for (i = 2; i <= NF; i++) f[$i] = i; n = 1 } else print $f[k] }'; }
echo guest_resets=$(guest cat /proc/net/snmp | counter Tcp OutRsts)
echo guest_syn_retransmits=$(guest cat /proc/net/netstat | counter TcpExt TCPSynRetrans)
echo stack_resets=$(ctl http://x/stats | python3 -c 'import json, sys; print(json.load(sys.stdin)["TCP"]["ResetsSent"])')
)SH");
  auto v = Values(out);
  ASSERT_EQ(v["port_range"], "40000 40003") << out;
  EXPECT_EQ(v["answered"], "2000") << out;
  EXPECT_EQ(v["failed"], "0") << out;
  // No reset from either side, and every SYN was answered before the
  // guest's kernel sent it again (its first SYN time-out is 1 s).
  EXPECT_EQ(v["stack_resets"], "0") << out;
  EXPECT_EQ(v["guest_resets"], "0") << out;
  EXPECT_EQ(v["guest_syn_retransmits"], "0") << out;
  // Reported, not judged: how long the slowest handshake took here.
  std::cout << "slowest connect: " << v["slowest_connect_ms"] << " ms\n";
}

TEST_F(UsernetNetns, SixtyFourMiBCrossEachWayWholeWhileTheReaderStalls) {
  // Each reader takes 8 MiB, stops for 2 s, then reads the rest: the
  // windows close and open again on both sides, and nothing is lost. Over
  // the QEMU socket, and over a TAP the network opens itself with and
  // without the virtio-net header: with it the download reaches the guest's
  // kernel in frames of many segments, which it takes whole.
  struct Case {
    std::string tap_offload;  // empty: the QEMU socket
    std::string start_line;   // what the start logs about the TAP
    bool large_frames;
  };
  const Case cases[] = {
      {"", "", false},
      {"on", "tap tap0 with segment offload", true},
      {"off", "tap tap0 without segment offload", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tap offload: " + (c.tap_offload.empty() ? std::string("none, QEMU socket") : c.tap_offload));
    std::string out = Run("START_LINE='" + c.start_line + "'\n" + R"(
dhcp
head -c 67108864 /dev/urandom > $D/big
echo big_sum=$(sha256sum < $D/big | cut -c1-64)
cat > $D/stalled.sh <<'EOS'
#!/bin/sh
{ head -c 8388608; sleep 2; cat; } | sha256sum | cut -c1-64 > "$1"
EOS
chmod +x $D/stalled.sh
rm -f $D/up_sum $D/down_sum
socat -u TCP-LISTEN:18092,bind=127.0.0.1,reuseaddr SYSTEM:"$D/stalled.sh $D/up_sum" </dev/null >/dev/null 2>&1 &
socat -u FILE:$D/big TCP-LISTEN:18093,bind=127.0.0.1,reuseaddr </dev/null >/dev/null 2>&1 &
sleep 0.3
guest socat -u FILE:$D/big TCP:192.168.5.2:18092
for i in $(seq 400); do [ -s $D/up_sum ] && break; sleep 0.05; done
echo up_sum=$(cat $D/up_sum)
rx() { guest cat /proc/net/dev | awk '$1 == "tap0:" { print $2, $3 }'; }
before=$(rx)
guest socat -u TCP:192.168.5.2:18093 SYSTEM:"$D/stalled.sh $D/down_sum"
for i in $(seq 400); do [ -s $D/down_sum ] && break; sleep 0.05; done
echo down_sum=$(cat $D/down_sum)
after=$(rx)
echo down_frame_bytes=$(echo $before $after | awk '{ print int(($3 - $1) / ($4 - $2)) }')
echo start_line=$(grep -c "$START_LINE" $D/start.log)
cat $D/start.log
)",
                          "", c.tap_offload);
    auto v = Values(out);
    ASSERT_EQ(v["big_sum"].size(), 64u) << out;
    EXPECT_EQ(v["up_sum"], v["big_sum"]) << out;
    EXPECT_EQ(v["down_sum"], v["big_sum"]) << out;
    // The average frame the guest's TAP took during the download.
    int frame_bytes = std::atoi(v["down_frame_bytes"].c_str());
    if (c.large_frames) {
      EXPECT_GT(frame_bytes, 8000) << out;
    } else {
      EXPECT_GT(frame_bytes, 0) << out;
      EXPECT_LE(frame_bytes, 1514) << out;
    }
    if (!c.start_line.empty()) EXPECT_EQ(v["start_line"], "1") << out;
  }
}

TEST_F(UsernetNetns, ABadGatewayMACEndsTheStart) {
  std::string b = USERNET_PATH;
  std::string cmd = b + " start --endpoint " + dir.path() + "/ep.sock --gateway-mac 00:11:22:33:44:55 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  int status = pclose(p);
  EXPECT_EQ(std::string(buf, n), "invalid gateway MAC address\n");
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace

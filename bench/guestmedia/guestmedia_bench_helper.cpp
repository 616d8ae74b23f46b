// The timed halves of bench/guestmedia/run.sh. Every mode works in one
// folder, WORK, shared with the script's reference commands.
//
//   guestmedia_bench_helper serve WORK BYTES
//       serves a generated image of BYTES random bytes over HTTPS for the
//       host images.bench (the test image server, its CA made now) until
//       standard input ends; writes WORK/image.bin (the same bytes),
//       WORK/ca.pem, WORK/port and WORK/digest ("sha512:<hex>"), then
//       WORK/ready; at the end WORK/requests lists each request's target,
//       Range and User-Agent
//   guestmedia_bench_helper prepare WORK CACHE [PARTIAL]
//       prepares the image into the new folder CACHE (download, flush,
//       SHA-512 verification), first placing the image's first PARTIAL
//       bytes as the kept partial download when given; prints the wall
//       time of the preparation in nanoseconds
//   guestmedia_bench_helper proxy WORK
//       runs the maintenance proxy on 127.0.0.1 with images.bench as its
//       one software source, dialled at the image server, until standard
//       input ends; writes WORK/proxy (the proxy URL with its user and
//       token), then WORK/proxy-ready
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/guest/hostimage/hostimage.h"
#include "internal/guest/maintenance/maintenance.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/server.h"
#include "tests/fixtures/image_server/image_server.h"

namespace {

using namespace tolv;

constexpr char kHost[] = "images.bench";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Put(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
}

// Waits for standard input to end.
void UntilStdinEnds() {
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

// Connections for images.bench:443 go to the image server of WORK.
std::shared_ptr<web::Dialer> ImageDialer(const std::string& work) {
  const std::string target = "127.0.0.1:" + Slurp(work + "/port");
  auto direct = std::make_shared<web::TCPDialer>();
  const std::string accepted = std::string(kHost) + ":443";
  return std::make_shared<web::DialerFunc>(
      [direct, target, accepted](const base::Context& ctx, std::string_view network,
                                 std::string_view address) {
        std::string addr(address);
        if (addr == accepted) addr = target;
        return direct->Dial(ctx, network, addr);
      });
}

int Serve(const std::string& work, int64_t bytes) {
  std::string image(static_cast<size_t>(bytes), '\0');
  constexpr size_t kChunk = size_t{1} << 24;
  for (size_t off = 0; off < image.size(); off += kChunk) {
    const size_t n = std::min(kChunk, image.size() - off);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(image.data() + off), static_cast<int>(n)) != 1)
      return 1;
  }
  if (!Put(work + "/image.bin", image)) return 1;
  const std::string digest = testing::ImageServer::Sha512Digest(image);
  auto server = testing::ImageServer::Start(std::move(image), kHost);
  if (!server) {
    std::cerr << server.error().message() << "\n";
    return 1;
  }
  if (!Put(work + "/ca.pem", (*server)->ca_pem()) ||
      !Put(work + "/port", std::to_string((*server)->port())) || !Put(work + "/digest", digest) ||
      !Put(work + "/ready", ""))
    return 1;
  UntilStdinEnds();
  // What each request asked for, for the script's check of the resumed
  // ranges.
  std::string seen;
  for (const auto& r : (*server)->Requests())
    seen += r.method + " " + r.target + " range=" + r.header.Get("Range") + " ua=" +
            r.header.Get("User-Agent") + "\n";
  return Put(work + "/requests", seen) ? 0 : 1;
}

int Prepare(const std::string& work, const std::string& cache, int64_t partial) {
  tolv::guest::hostimage::SetAcceptedImageHost(kHost);
  tolv::guest::hostimage::Plan plan;
  plan.host = {"debian-13", "13", "", "", "", "amd64"};
  plan.version = "13";
  plan.format = "qcow2";
  plan.url = std::string("https://") + kHost + "/image.qcow2";
  plan.digest = Slurp(work + "/digest");
  struct stat st{};
  if (::stat((work + "/image.bin").c_str(), &st) != 0) return 1;
  plan.bytes = st.st_size;
  if (::mkdir(cache.c_str(), 0700) != 0) {
    std::perror(cache.c_str());
    return 1;
  }
  if (partial > 0) {
    // The kept partial of an interrupted download (untimed).
    std::ifstream in(work + "/image.bin", std::ios::binary);
    std::string head(static_cast<size_t>(partial), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (in.gcount() != partial || !Put(plan.CachedPath(cache) + ".partial", head)) return 1;
  }
  web::TransportOptions o;
  o.tls.root_cas_pem = Slurp(work + "/ca.pem");
  o.dialer = ImageDialer(work);
  auto transport = std::make_shared<web::Transport>(std::move(o));

  const auto start = std::chrono::steady_clock::now();
  auto prepared = tolv::guest::hostimage::Prepare(base::Context::Background(), cache, nullptr, transport, plan);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!prepared) {
    std::cerr << prepared.error().message() << "\n";
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
  return 0;
}

int Proxy(const std::string& work) {
  tolv::guest::maintenance::maintenanceProxy::Options po;
  po.token = platform::RandomToken();
  po.ctx = base::Context::Background();
  po.tables.allowed = {kHost};
  auto dialer = ImageDialer(work);
  po.dial = [dialer](const base::Context& ctx, std::string_view network, std::string_view address) {
    return dialer->Dial(ctx, network, address);
  };
  const std::string token = po.token;
  auto proxy = std::make_shared<tolv::guest::maintenance::maintenanceProxy>(std::move(po));
  // As a maintenance run serves it.
  web::ServerOptions so;
  so.handler = [proxy](web::ResponseWriter& w, web::Request& r) { proxy->ServeHTTP(w, r); };
  so.read_header_timeout = std::chrono::seconds(10);
  so.error_log = [](std::string_view) {};
  auto server = web::Server::Listen("127.0.0.1:0", std::move(so));
  if (!server) return 1;
  if (auto err = (*server)->Start()) return 1;
  const std::string url = "http://" + std::string(tolv::guest::maintenance::kProxyUser) + ":" + token +
                          "@127.0.0.1:" + std::to_string((*server)->port());
  if (!Put(work + "/proxy", url) || !Put(work + "/proxy-ready", "")) return 1;
  UntilStdinEnds();
  proxy->close();
  (void)(*server)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return Serve(argv[2], std::stoll(argv[3]));
  if (mode == "prepare" && (argc == 4 || argc == 5))
    return Prepare(argv[2], argv[3], argc == 5 ? std::stoll(argv[4]) : 0);
  if (mode == "proxy" && argc == 3) return Proxy(argv[2]);
  std::fprintf(stderr,
               "usage: guestmedia_bench_helper serve WORK BYTES | prepare WORK CACHE [PARTIAL] | "
               "proxy WORK\n");
  return 2;
}

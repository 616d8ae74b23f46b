// The Debian mirror the guest installs from: a measurement of the candidate
// mirrors through the managed proxy with a recommendation, and the user's
// stored choice (debian_mirror of workbench.json).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/proxy/service.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"

namespace tolv::network::proxy {

struct MirrorCandidate {
  std::string id;
  std::string name;
  std::string base_url;  // the archive, ".../debian"
};
// The candidates in order (nju, ustc, official); their base URLs are
// settings, which tests point at loopback servers.
std::vector<MirrorCandidate>& DebianMirrorCandidates();

struct MirrorSample {
  std::string id;
  std::string name;
  std::string host;
  int64_t bytes = 0;
  double bytes_per_second = 0;
  std::string error;
};
constexpr auto JsonFields(const MirrorSample*) {
  using S = MirrorSample;
  using json::Field;
  return json::Fields(Field("id", &S::id), Field("name", &S::name), Field("host", &S::host),
                      Field("bytes", &S::bytes), Field("bytes_per_second", &S::bytes_per_second),
                      Field("error", &S::error, json::OmitEmpty));
}

struct MirrorProbe {
  std::vector<MirrorSample> samples;
  std::string recommended;
  std::string domestic;
  std::string preference;
  bool decided = false;
};
constexpr auto JsonFields(const MirrorProbe*) {
  using P = MirrorProbe;
  using json::Field;
  return json::Fields(Field("samples", &P::samples), Field("recommended", &P::recommended),
                      Field("domestic", &P::domestic), Field("preference", &P::preference),
                      Field("decided", &P::decided));
}

// One sample: bytes, failure text, speed (7 s, at most 4 MiB in 5 s).
struct SampleResult {
  int64_t bytes = 0;
  std::string error;
  double bytes_per_second = 0;
};
SampleResult SampleMirror(const base::Context& ctx, web::Client& client, const std::string& url);

// Measures the candidates in order (8 s each under ctx) and recommends one.
MirrorProbe ProbeDebianMirrors(const base::Context& ctx, web::Client& client,
                               const std::string& suite, const std::string& arch);

// Fastest first; equal speeds keep their order.
void SortMirrorSamples(std::vector<MirrorSample>& samples);

// The probe's client over a transport that connects only through the
// egress dialer: keep-alive off, every redirect refused.
std::shared_ptr<web::Client> MirrorProbeClient(std::shared_ptr<web::RoundTripper> transport);

// The mirror routes. make_transport gives the egress transport for the
// configuration (no keep-alive).
class MirrorChoice {
 public:
  using TransportFactory = std::function<base::Result<std::shared_ptr<web::RoundTripper>>(
      const guest::environment::Config&)>;
  explicit MirrorChoice(Service& s, TransportFactory make_transport)
      : s_(s), make_transport_(std::move(make_transport)) {}
  // GET /api/host/debian-mirrors.
  void HostDebianMirrors(web::ResponseWriter& w, web::Request& r);
  // POST /api/host/debian-mirrors.
  void ChooseDebianMirror(web::ResponseWriter& w, web::Request& r);

 private:
  Service& s_;
  TransportFactory make_transport_;
};

}  // namespace tolv::network::proxy

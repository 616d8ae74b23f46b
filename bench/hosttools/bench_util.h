// The host-tools benchmarks' shared pieces: the median of samples and one
// MCP request on a kept-alive loopback connection to the endpoint.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "internal/foundation/web/test_client.h"

namespace tolv::bench {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One request on the kept-alive connection; the status (negative when the
// exchange itself failed), with the reply's body into *reply when given.
inline int RoundTrip(web::testing::RawClient& c, const std::string& auth, const std::string& body,
                     std::string* reply = nullptr) {
  std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Accept: application/json, text/event-stream\r\n";
  if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!c.Send(req)) return -1;
  auto head = c.ReadHead();
  if (!head) return -2;
  size_t n = std::stoul(head->header.Get("Content-Length").empty() ? "0" : head->header.Get("Content-Length"));
  auto got = c.ReadExactly(n);
  if (!got) return -3;
  if (reply != nullptr) *reply = std::move(*got);
  return head->status;
}

}  // namespace tolv::bench

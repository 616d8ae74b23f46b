// A request with a body for tests that call a handler directly: the body
// lives as long as the request.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "internal/foundation/web/http.h"

namespace tolv::web::testing {

struct RequestWithBody {
  // method and a body sent as content_type (none when body is empty).
  RequestWithBody(std::string method, std::string body,
                  std::string content_type = "application/json")
      : size(static_cast<int64_t>(body.size())), data(std::move(body)) {
    r.method = std::move(method);
    if (size > 0) {
      r.header.Set("Content-Type", content_type);
      r.content_length = size;
      r.body = &data;
    }
  }
  RequestWithBody(const RequestWithBody&) = delete;
  RequestWithBody& operator=(const RequestWithBody&) = delete;

  int64_t size;
  StringBody data;
  Request r;
};

}  // namespace tolv::web::testing

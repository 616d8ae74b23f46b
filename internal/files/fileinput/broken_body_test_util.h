// A request body for the file input's tests that breaks off: its data,
// then a read error, as a client that goes away mid-upload leaves it.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/foundation/web/http.h"

namespace tolv::files::fileinput::testing {

class BrokenBody : public web::Body {
 public:
  explicit BrokenBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size()) return base::Fail(std::string("connection reset by peer"));
    const size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace tolv::files::fileinput::testing

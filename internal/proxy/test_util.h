// Small helpers the proxy package's tests share.
#pragma once

#include <string_view>

#include "internal/json/codec.h"
#include "internal/netip/netip.h"

namespace tolv::proxy::test_util {

// An address or JSON value written as text in a test; the text is known good.
inline netip::IPAddr IP(const char* s) { return *netip::ParseIP(s, false); }
inline json::Value J(std::string_view text) { return json::Value::parse(text); }

}  // namespace tolv::proxy::test_util

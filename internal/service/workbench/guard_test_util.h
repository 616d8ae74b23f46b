// The service address the guard and session tests set up: the loopback
// origin and the Host header a browser on it sends.
#pragma once

namespace tolv::service::workbench::testing {

inline constexpr const char* kOrigin = "http://127.0.0.1:17777";
inline constexpr const char* kHost = "127.0.0.1:17777";

}  // namespace tolv::service::workbench::testing

// The frames of the reverse plugin bridge ("tolv-plugin-bridge-v1"), spoken
// by both ends: one JSON object per line, keys in a fixed order and empty
// ones left out; a writer refuses a frame over 4 MiB and writes each frame
// whole under its lock; a reader reads lines into a buffer of 8 KiB that
// grows up to 4 MiB.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/tools/hosttools/proxy_plugin.h"
#include "internal/tools/hosttools/records.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/line_reader.h"

namespace tolv::tools::hosttools {

inline constexpr std::string_view kBridgeProtocol = "tolv-plugin-bridge-v1";
inline constexpr std::string_view kBridgeUpgradeReply =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tolv-plugin-bridge-v1\r\n\r\n";
inline constexpr size_t kMaxBridgeFrame = 4 << 20;
inline constexpr size_t kBridgeReadStart = 8 << 10;

// One shared plugin of a "register" frame: its tools exactly as its server
// lists them.
struct BridgePluginSpec {
  std::string name;
  std::string display_name;
  std::vector<json::Value> tools;
};

// bridgeFrame.
struct BridgeFrame {
  std::string type;
  std::string id;
  std::vector<BridgePluginSpec> plugins;
  std::vector<ToolInfo> accepted;
  std::vector<ProxySkipped> skipped;
  std::string tool;
  json::Raw arguments;  // the agent's arguments as they came
  json::Value result;   // null when absent
  std::string error;
};

// The frame's JSON line with its line feed; too_large past 4 MiB.
base::Result<std::string> EncodeBridgeFrame(const BridgeFrame& f, const base::Error& too_large);
// Unknown keys are ignored; a line that is not a frame object fails.
base::Result<BridgeFrame> DecodeBridgeFrame(std::string_view line);

// Reads frames; a line over 4 MiB, one that does not decode or a read
// error is an error, the end of the stream is nullopt.
class BridgeFrameReader {
 public:
  explicit BridgeFrameReader(web::Conn& conn);
  base::Result<std::optional<BridgeFrame>> Next();

 private:
  web::LineReader lines_;
};

// Writes whole frames to one stream, one at a time.
class BridgeFrameWriter {
 public:
  // too_large: this end's refusal of a frame over 4 MiB.
  BridgeFrameWriter(web::Conn& conn, base::Error too_large) : conn_(conn), too_large_(std::move(too_large)) {}
  // One write of the frame's line under the write lock; when closed says so
  // (asked under the lock), nothing is written and the error is ErrClosed().
  base::Error Send(const BridgeFrame& f, const std::function<bool()>& closed = nullptr);
  // The refusal of a frame over 4 MiB (Send returns this very error).
  const base::Error& TooLarge() const { return too_large_; }

 private:
  web::Conn& conn_;
  base::Error too_large_;
  std::mutex write_mu_;
};

}  // namespace tolv::tools::hosttools

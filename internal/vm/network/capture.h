// Packet capture of the gateway's stack: every IP packet it receives or
// sends, written as a classic pcap file (link type 101, raw IP). The file
// holds all of the guest's traffic, so it is created private (0600) and
// emptied when the network starts.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/fd.h"

namespace tolv::vm::network {

class PcapWriter {
 public:
  // Creates or empties the file and writes the pcap header.
  static base::Result<std::unique_ptr<PcapWriter>> Create(const std::string& path);

  // Appends one packet with its time.
  base::Error WritePacket(std::string_view packet,
                          std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

 private:
  explicit PcapWriter(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  base::Error WriteAll(std::string_view data);

  std::mutex mu_;  // a leaf: one record at a time
  platform::UniqueFd fd_;
};

}  // namespace tolv::vm::network

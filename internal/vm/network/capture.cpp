#include "internal/vm/network/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/foundation/platform/private_files.h"

namespace tolv::vm::network {
namespace {

constexpr uint32_t kMagic = 0xa1b2c3d4;
constexpr uint32_t kLinkTypeRaw = 101;

void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

base::Result<std::unique_ptr<PcapWriter>> PcapWriter::Create(const std::string& path) {
  auto fd = platform::OpenPrivate(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<PcapWriter> w(new PcapWriter(std::move(*fd)));
  std::string header;
  PutLE(header, kMagic, 4);
  PutLE(header, 2, 2);  // version 2.4
  PutLE(header, 4, 2);
  PutLE(header, 0, 4);           // time zone offset
  PutLE(header, 0, 4);           // time stamp accuracy
  PutLE(header, 0xffffffff, 4);  // snapshot length: whole packets
  PutLE(header, kLinkTypeRaw, 4);
  if (base::Error err = w->WriteAll(header)) return base::Fail(err);
  return w;
}

base::Error PcapWriter::WritePacket(std::string_view packet, std::chrono::system_clock::time_point when) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::string record;
  PutLE(record, static_cast<uint64_t>(us / 1000000), 4);
  PutLE(record, static_cast<uint64_t>(us % 1000000), 4);
  PutLE(record, packet.size(), 4);
  PutLE(record, packet.size(), 4);
  record.append(packet);
  std::lock_guard lock(mu_);
  return WriteAll(record);
}

base::Error PcapWriter::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tolv::vm::network

#include "internal/foundation/webassets/bounded_writer.h"

namespace tolv::webassets {

const base::Error& ErrGuestStatusTooLarge() {
  return base::Sentinel<ErrGuestStatusTooLarge>("客机状态超过限制");
}

base::Result<size_t> BoundedStatusWriter::Write(std::string_view bytes) {
  if (remaining < 0 || static_cast<uint64_t>(remaining) < bytes.size()) {
    return base::Fail(ErrGuestStatusTooLarge());
  }
  remaining -= static_cast<int64_t>(bytes.size());
  buffer.append(bytes);
  return bytes.size();
}

}  // namespace tolv::webassets

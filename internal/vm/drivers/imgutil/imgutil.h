// Disk image tools: one interface for creating, resizing, converting and
// sparsifying disk image files, with a native tool (works on the files
// through the disk image reader), a qemu-img tool and a proxy that prefers
// qemu-img for raw targets and falls back to the native tool where qemu-img
// is missing. Beside them: the format of a file from its header, and the
// qemu-img description of an image with the base-disk rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::vm::drivers::imgutil {

class ImageDiskManager {
 public:
  virtual ~ImageDiskManager() = default;
  // Converts source into a target_type image at destination, grown to size
  // when given. A source that refers to other files (a backing file) is
  // refused unless allow_backing.
  virtual base::Error Convert(const base::Context& ctx, const std::string& target_type, const std::string& source,
                              const std::string& destination, std::optional<int64_t> size,
                              bool allow_backing) = 0;
  virtual base::Error CreateDisk(const base::Context& ctx, const std::string& path, int64_t size) = 0;
  // Gives the open file fd the length offset, leaving it sparse.
  virtual base::Error MakeSparse(const base::Context& ctx, int fd, int64_t offset) = 0;
  virtual base::Error ResizeDisk(const base::Context& ctx, const std::string& path, int64_t size) = 0;
};

// The image type of the file from its header: "qcow2", "vmdk", "vhdx",
// "vpc", "vdi", "parallels", "asif", else "raw".
base::Result<std::string> DetectFormat(const std::string& path);

class NativeImageUtil final : public ImageDiskManager {
 public:
  base::Error Convert(const base::Context& ctx, const std::string& target_type, const std::string& source,
                      const std::string& destination, std::optional<int64_t> size, bool allow_backing) override;
  base::Error CreateDisk(const base::Context& ctx, const std::string& path, int64_t size) override;
  base::Error MakeSparse(const base::Context& ctx, int fd, int64_t offset) override;
  base::Error ResizeDisk(const base::Context& ctx, const std::string& path, int64_t size) override;
};

// ---- qemu-img -----------------------------------------------------------

struct InfoFormatSpecificDataQcow2 {
  std::optional<std::string> compat;
  std::optional<std::string> data_file;
  std::optional<bool> lazy_refcounts;
  std::optional<bool> corrupt;
  std::optional<int> refcount_bits;
  std::optional<std::string> compression_type;
  std::optional<bool> extended_l2;
};
constexpr auto JsonFields(const InfoFormatSpecificDataQcow2*) {
  using T = InfoFormatSpecificDataQcow2;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("compat", &T::compat, OmitEmpty), Field("data-file", &T::data_file, OmitEmpty),
                      Field("lazy-refcounts", &T::lazy_refcounts, OmitEmpty),
                      Field("corrupt", &T::corrupt, OmitEmpty), Field("refcount-bits", &T::refcount_bits, OmitEmpty),
                      Field("compression-type", &T::compression_type, OmitEmpty),
                      Field("extended-l2", &T::extended_l2, OmitEmpty));
}

struct InfoFormatSpecificDataVmdkExtent {
  std::optional<std::string> filename;
  std::optional<std::string> format;
  std::optional<int64_t> vsize;
  std::optional<int> cluster_size;
};
constexpr auto JsonFields(const InfoFormatSpecificDataVmdkExtent*) {
  using T = InfoFormatSpecificDataVmdkExtent;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("filename", &T::filename, OmitEmpty), Field("format", &T::format, OmitEmpty),
                      Field("virtual-size", &T::vsize, OmitEmpty),
                      Field("cluster-size", &T::cluster_size, OmitEmpty));
}

struct InfoFormatSpecificDataVmdk {
  std::optional<std::string> create_type;
  std::optional<int64_t> cid;
  std::optional<int64_t> parent_cid;
  std::vector<InfoFormatSpecificDataVmdkExtent> extents;
};
constexpr auto JsonFields(const InfoFormatSpecificDataVmdk*) {
  using T = InfoFormatSpecificDataVmdk;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("create-type", &T::create_type, OmitEmpty), Field("cid", &T::cid, OmitEmpty),
                      Field("parent-cid", &T::parent_cid, OmitEmpty), Field("extents", &T::extents, OmitEmpty));
}

struct InfoFormatSpecific {
  std::optional<std::string> type;
  json::Raw data;
  // The data decoded, when the type is "qcow2" (or "vmdk"); nullopt for
  // another type, an error when the data does not decode.
  base::Result<std::optional<InfoFormatSpecificDataQcow2>> Qcow2() const;
  base::Result<std::optional<InfoFormatSpecificDataVmdk>> Vmdk() const;
};
constexpr auto JsonFields(const InfoFormatSpecific*) {
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("type", &InfoFormatSpecific::type, OmitEmpty),
                      Field("data", &InfoFormatSpecific::data, OmitEmpty));
}

struct InfoChild;

// What `qemu-img info --output=json` prints; every member is optional.
struct Info {
  std::optional<std::string> filename;
  std::optional<std::string> format;
  std::optional<int64_t> vsize;
  std::optional<int64_t> actual_size;
  std::optional<bool> dirty_flag;
  std::optional<int> cluster_size;
  std::optional<std::string> backing_filename;
  std::optional<std::string> full_backing_filename;
  std::optional<std::string> backing_filename_format;
  std::optional<InfoFormatSpecific> format_specific;
  std::vector<InfoChild> children;
};

struct InfoChild {
  std::optional<std::string> name;
  Info info;
};

constexpr auto JsonFields(const Info*) {
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(
      Field("filename", &Info::filename, OmitEmpty), Field("format", &Info::format, OmitEmpty),
      Field("virtual-size", &Info::vsize, OmitEmpty), Field("actual-size", &Info::actual_size, OmitEmpty),
      Field("dirty-flag", &Info::dirty_flag, OmitEmpty), Field("cluster-size", &Info::cluster_size, OmitEmpty),
      Field("backing-filename", &Info::backing_filename, OmitEmpty),
      Field("full-backing-filename", &Info::full_backing_filename, OmitEmpty),
      Field("backing-filename-format", &Info::backing_filename_format, OmitEmpty),
      Field("format-specific", &Info::format_specific, OmitEmpty), Field("children", &Info::children, OmitEmpty));
}
constexpr auto JsonFields(const InfoChild*) {
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("name", &InfoChild::name, OmitEmpty), Field("info", &InfoChild::info));
}

// Runs `qemu-img info --output=json --force-share path`.
base::Result<Info> GetInfo(const base::Context& ctx, const std::string& path);
// Refuses images that refer to other files: a backing file, an external
// data file, vmdk extents in other files.
base::Error RejectExternalFileReferences(const Info& info);
// The rules for an image used as a base disk.
base::Error AcceptableAsBaseDisk(const Info& info);

class QemuImageUtil final : public ImageDiskManager {
 public:
  explicit QemuImageUtil(std::string default_format) : default_format_(std::move(default_format)) {}
  base::Error Convert(const base::Context& ctx, const std::string& target_type, const std::string& source,
                      const std::string& destination, std::optional<int64_t> size, bool allow_backing) override;
  base::Error CreateDisk(const base::Context& ctx, const std::string& path, int64_t size) override;
  base::Error MakeSparse(const base::Context& ctx, int fd, int64_t offset) override;
  base::Error ResizeDisk(const base::Context& ctx, const std::string& path, int64_t size) override;

 private:
  std::string default_format_;
};

// qemu-img for raw targets, the native tool where qemu-img is not found.
class ProxyImageDiskManager final : public ImageDiskManager {
 public:
  ProxyImageDiskManager(std::unique_ptr<ImageDiskManager> qemu, std::unique_ptr<ImageDiskManager> native)
      : qemu_(std::move(qemu)), native_(std::move(native)) {}
  // The download cache's proxy: qemu-img creating "qcow2", and the native tool.
  static std::unique_ptr<ProxyImageDiskManager> Default();
  base::Error Convert(const base::Context& ctx, const std::string& target_type, const std::string& source,
                      const std::string& destination, std::optional<int64_t> size, bool allow_backing) override;
  base::Error CreateDisk(const base::Context& ctx, const std::string& path, int64_t size) override;
  base::Error MakeSparse(const base::Context& ctx, int fd, int64_t offset) override;
  base::Error ResizeDisk(const base::Context& ctx, const std::string& path, int64_t size) override;

 private:
  std::unique_ptr<ImageDiskManager> qemu_;
  std::unique_ptr<ImageDiskManager> native_;
};

// A size in binary units with up to four significant digits: "10GiB".
std::string FormatBinarySize(int64_t n);

}  // namespace tolv::vm::drivers::imgutil

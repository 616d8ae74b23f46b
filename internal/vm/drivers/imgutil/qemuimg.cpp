/*
 * Runs disk image work through the qemu-img program and falls back to the native implementation
 * when that program cannot be found. QemuImageUtil builds argument lists, runs them through
 * RunApart or RunCombined, and reads image details from the JSON that GetInfo decodes. Those
 * details feed the checks that refuse images pointing at other files. ProxyImageDiskManager sits
 * on top and picks the implementation for each call, relying on errors keeping their cause as they
 * are wrapped.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/drivers/imgutil/imgutil.h"

namespace tolv::vm::drivers::imgutil {
namespace {

using base::QuoteBackquoted;

// "[qemu-img info ...]": the argument list as the messages print it.
std::string ArgList(const std::vector<std::string>& args) {
  std::string s = "[qemu-img";
  for (const auto& a : args) s += " " + a;
  return s + "]";
}

// Picks the text for an error message. A run that exited with an error yields only the tail of its
// stderr, and a failure of another kind, such as one before the program started, yields an empty
// string.
std::string OutputOf(const base::Result<proc::Output>& r, bool err) {
  if (r) return err ? r->err : r->out;
  if (const auto* e = base::As<proc::ExitError>(r.error())) return err ? e->stderr_tail() : "";
  return "";
}

// Runs qemu-img with the outputs apart; a failure names both.
base::Result<std::string> RunApart(const base::Context& ctx, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.name = "qemu-img";
  cmd.args = args;
  auto r = proc::Run(ctx, cmd);
  if (!r) {
    // The original error is passed on as the cause, so callers can still test for
    // proc::ErrNotFound behind the longer message.
    return base::Fail(base::WithCause("failed to run " + ArgList(args) + ": stdout=" +
                                          QuoteBackquoted(OutputOf(r, false)) + ", stderr=" +
                                          QuoteBackquoted(OutputOf(r, true)) + ": " + r.error().message(),
                                      r.error()));
  }
  return r->out;
}

// Runs qemu-img with the outputs together; a failure names them.
base::Error RunCombined(const base::Context& ctx, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.name = "qemu-img";
  cmd.args = args;
  std::string combined;
  std::mutex mu;
  // The callback writes to locals by reference, so they must outlive the child; Wait below returns
  // before they go out of scope. The lock guards the string against overlapping callbacks.
  cmd.out = proc::Sink::To([&](std::string_view s) {
    std::lock_guard lock(mu);
    combined += s;
  });
  cmd.err = proc::Sink::SameAsStdout();
  auto child = proc::Start(ctx, cmd);
  // If the start itself failed there is no child to wait for, and combined is still empty in the
  // message.
  base::Error err = child ? (*child)->Wait() : child.error();
  if (!err) return {};
  return base::WithCause("failed to run " + ArgList(args) + ": " + QuoteBackquoted(combined) + ": " + err.message(),
                         err);
}

// Naming the format with -f stops qemu-img from guessing it from the file's contents, which
// matters for raw disks since a guest can write anything into them.
base::Error ResizeAs(const base::Context& ctx, const std::string& format, const std::string& path, int64_t size) {
  return RunCombined(ctx, {"resize", "-f", format, path, std::to_string(size)});
}

// Equal paths need care because qemu-img cannot read an image while overwriting it. The result
// then goes to a temporary file that replaces the original by rename, and a failed step removes
// that file. Distinct paths are converted directly.
base::Error ConvertToRaw(const base::Context& ctx, const std::string& source, const std::string& destination) {
  if (source == destination) {
    auto info = GetInfo(ctx, source);
    if (!info) {
      return base::WithCause("failed to get info for source disk " + QuoteBackquoted(source) + ": " +
                                 info.error().message(),
                             info.error());
    }
    // Already raw, so there is nothing to rewrite. A missing format does not match and goes
    // through the conversion.
    if (info->format.value_or("") == "raw") return {};
    std::string tmp = destination + ".vuvu-qemu-convert.tmp";
    auto r = RunApart(ctx, {"convert", "-O", "raw", source, tmp});
    if (!r) {
      ::unlink(tmp.c_str());
      return r.error();
    }
    if (::rename(tmp.c_str(), destination.c_str()) != 0) {
      base::Error e = base::PathErr("rename", tmp, errno);
      ::unlink(tmp.c_str());
      return e;
    }
    return {};
  }
  auto r = RunApart(ctx, {"convert", "-O", "raw", source, destination});
  return r ? base::Error() : r.error();
}

// Has three outcomes: an empty optional when the type differs, an error when the JSON cannot be
// decoded, and a value otherwise. Callers must check the result first and the optional second.
template <class T>
base::Result<std::optional<T>> DecodeData(const InfoFormatSpecific& fs, std::string_view type) {
  if (fs.type.value_or("") != type) return std::optional<T>();
  T out;
  // Absent data is decoded as an empty object, so a matching type still yields a value.
  if (base::Error e = json::DecodeLenient(fs.data.text.empty() ? "{}" : fs.data.text, out)) return base::Fail(e);
  return std::optional<T>(std::move(out));
}

}  // namespace

base::Result<std::optional<InfoFormatSpecificDataQcow2>> InfoFormatSpecific::Qcow2() const {
  return DecodeData<InfoFormatSpecificDataQcow2>(*this, "qcow2");
}

base::Result<std::optional<InfoFormatSpecificDataVmdk>> InfoFormatSpecific::Vmdk() const {
  return DecodeData<InfoFormatSpecificDataVmdk>(*this, "vmdk");
}

// Uses RunApart because warnings on stderr would spoil the JSON if both streams were mixed. With
// --force-share the query also works while another process, such as a running VM, has the image
// open for writing.
base::Result<Info> GetInfo(const base::Context& ctx, const std::string& path) {
  auto out = RunApart(ctx, {"info", "--output=json", "--force-share", path});
  if (!out) return base::Fail(out.error());
  Info info;
  if (base::Error e = json::DecodeLenient(*out, info)) return base::Fail(e);
  return info;
}

// An image that names another file makes qemu-img read that file too, so a crafted image could
// pull in host data. Backing files are checked for every format, external data files for qcow2 and
// extents for vmdk. Absent or empty backing and data file names pass.
base::Error RejectExternalFileReferences(const Info& info) {
  std::string name = info.filename.value_or("");
  if (info.backing_filename && !info.backing_filename->empty()) {
    return base::Error::New("image (" + QuoteBackquoted(name) + ") must not have a backing file (" +
                            QuoteBackquoted(*info.backing_filename) + ")");
  }
  if (info.full_backing_filename && !info.full_backing_filename->empty()) {
    return base::Error::New("image (" + QuoteBackquoted(name) + ") must not have a backing file (" +
                            QuoteBackquoted(*info.full_backing_filename) + ")");
  }
  if (!info.format_specific) return {};
  auto q = info.format_specific->Qcow2();
  if (!q) return q.error();
  if (*q) {
    if ((*q)->data_file && !(*q)->data_file->empty()) {
      return base::Error::New("image (" + QuoteBackquoted(name) + ") must not have an external data file (" +
                              QuoteBackquoted(*(*q)->data_file) + ")");
    }
    // The type string can match only one format, so the vmdk check is not needed for qcow2.
    return {};
  }
  auto v = info.format_specific->Vmdk();
  if (!v) return v.error();
  if (*v) {
    for (const auto& ext : (*v)->extents) {
      // An extent is accepted only if it is the image file itself. For "disk.vmdk", an extent
      // "disk.vmdk" passes while "disk-flat.vmdk" is refused, as is an extent without a name.
      if (ext.filename.value_or("") != name) {
        return base::Error::New("image (" + QuoteBackquoted(name) + ") must not have an extent file (" +
                                QuoteBackquoted(ext.filename.value_or("")) + ")");
      }
    }
  }
  return {};
}

// Other formats than raw and qcow2 only cause a warning; the refusals come from outside references
// and from the shape of the child list.
base::Error AcceptableAsBaseDisk(const Info& info) {
  std::string format = info.format.value_or("");
  std::string name = info.filename.value_or("");
  if (format != "raw" && format != "qcow2") {
    base::log::Warn("Unsupported image format " + QuoteBackquoted(format) +
                        ". The image may not boot, or may have an extra privilege to access the host filesystem. "
                        "Use with caution.",
                    {{"filename", name}});
  }
  if (base::Error e = RejectExternalFileReferences(info)) return e;
  if (info.children.empty()) return {};
  // A single child with the image's own filename is how qemu-img reports the file layer under the
  // format layer. It passes as long as it has no children itself.
  if (info.children.size() == 1) {
    const InfoChild& child = info.children[0];
    std::string child_name = child.info.filename.value_or("");
    if (child_name == name) {
      if (!child.info.children.empty()) {
        return base::Error::New("base disk (" + QuoteBackquoted(name) + ") child must not have children of its own");
      }
      return {};
    }
    return base::Error::New("base disk (" + QuoteBackquoted(name) + ") child must not have a different filename (" +
                            QuoteBackquoted(child_name) + ")");
  }
  // Built only for the message, with entries parted by spaces, so the unexpected files can be
  // identified.
  std::string list = "[";
  for (size_t i = 0; i < info.children.size(); ++i) {
    if (i) list += " ";
    list += "{Name:" + info.children[i].name.value_or("") + " Info:{Filename:" +
            info.children[i].info.filename.value_or("") + "}}";
  }
  list += "]";
  return base::Error::New("base disk (" + QuoteBackquoted(name) + ") must not have multiple children: " + list);
}

base::Error QemuImageUtil::Convert(const base::Context& ctx, const std::string& target_type,
                                   const std::string& source, const std::string& destination,
                                   std::optional<int64_t> size, bool allow_backing) {
  if (target_type != "raw") {
    return base::Error::New("qemu-img convert: unsupported target image type " + QuoteBackquoted(target_type));
  }
  // The check has to come before the conversion, which would already follow the references. With
  // allow_backing set, it is skipped entirely.
  if (!allow_backing) {
    auto info = GetInfo(ctx, source);
    if (!info) {
      return base::WithCause("failed to get info for source disk " + QuoteBackquoted(source) + ": " +
                                 info.error().message(),
                             info.error());
    }
    if (base::Error e = RejectExternalFileReferences(*info)) return e;
  }
  if (base::Error e = ConvertToRaw(ctx, source, destination)) return e;
  if (!size) return {};
  // Asks again after the conversion, since the size that counts is that of the raw result.
  auto info = GetInfo(ctx, destination);
  if (!info) {
    return base::WithCause("failed to get info for converted disk " + QuoteBackquoted(destination) + ": " +
                               info.error().message(),
                           info.error());
  }
  // Only grows the disk. With a converted size of 10 GiB, a request for 20 GiB resizes it and one
  // for 5 GiB leaves it alone. A missing size counts as 0, so a positive request leads to a
  // resize.
  if (info->vsize.value_or(0) < *size) return ResizeAs(ctx, "raw", destination, *size);
  return {};
}

// As in the native version, an existing path is success and stays untouched; a stat error other
// than ENOENT is reported rather than taken as absence.
base::Error QemuImageUtil::CreateDisk(const base::Context& ctx, const std::string& path, int64_t size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return base::PathErr("stat", path, errno);
  return RunCombined(ctx, {"create", "-f", default_format_, path, std::to_string(size)});
}

// Leaves the descriptor alone and reports success.
base::Error QemuImageUtil::MakeSparse(const base::Context&, int, int64_t) { return {}; }

base::Error QemuImageUtil::ResizeDisk(const base::Context& ctx, const std::string& path, int64_t size) {
  auto info = GetInfo(ctx, path);
  if (!info) {
    return base::WithCause("failed to get info for disk " + QuoteBackquoted(path) + ": " + info.error().message(),
                           info.error());
  }
  // The detected format is handed on so the resize treats the file as what it is; raw stands in
  // when none was reported.
  return ResizeAs(ctx, info->format.value_or("raw"), path, size);
}

std::unique_ptr<ProxyImageDiskManager> ProxyImageDiskManager::Default() {
  return std::make_unique<ProxyImageDiskManager>(std::make_unique<QemuImageUtil>("qcow2"),
                                                 std::make_unique<NativeImageUtil>());
}

base::Error ProxyImageDiskManager::Convert(const base::Context& ctx, const std::string& target_type,
                                           const std::string& source, const std::string& destination,
                                           std::optional<int64_t> size, bool allow_backing) {
  // QemuImageUtil refuses targets other than raw, so those go straight to the native
  // implementation.
  if (target_type != "raw") return native_->Convert(ctx, target_type, source, destination, size, allow_backing);
  base::Error err = qemu_->Convert(ctx, target_type, source, destination, size, allow_backing);
  // Only a missing program leads to the fallback. Any other failure is final, so an image refused
  // by the reference checks is not tried again natively.
  if (err && base::Is(err, proc::ErrNotFound())) {
    return native_->Convert(ctx, target_type, source, destination, size, allow_backing);
  }
  return err;
}

base::Error ProxyImageDiskManager::MakeSparse(const base::Context& ctx, int fd, int64_t offset) {
  base::Error err = qemu_->MakeSparse(ctx, fd, offset);
  if (err && base::Is(err, proc::ErrNotFound())) return native_->MakeSparse(ctx, fd, offset);
  return err;
}

base::Error ProxyImageDiskManager::CreateDisk(const base::Context& ctx, const std::string& path, int64_t size) {
  base::Error err = qemu_->CreateDisk(ctx, path, size);
  // The native fallback creates a raw file, whatever format qemu-img would have been asked for.
  if (err && base::Is(err, proc::ErrNotFound())) return native_->CreateDisk(ctx, path, size);
  return err;
}

base::Error ProxyImageDiskManager::ResizeDisk(const base::Context& ctx, const std::string& path, int64_t size) {
  base::Error err = qemu_->ResizeDisk(ctx, path, size);
  // The native fallback changes the file length without looking at the format.
  if (err && base::Is(err, proc::ErrNotFound())) return native_->ResizeDisk(ctx, path, size);
  return err;
}

}  // namespace tolv::vm::drivers::imgutil

#include "internal/foundation/platform/private_files.h"
#include "internal/vm/config/downloader/fileutils.h"

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/vm/config/downloader/downloader.h"

namespace tolv::vm::config::downloader {
namespace {

// The last "/"-separated element, trailing slashes ignored.

}  // namespace

const base::Error& ErrDownloadSkipped() { return base::Sentinel<ErrDownloadSkipped>("skipped to download"); }

base::Result<std::string> DownloadFile(const base::Context& ctx, const std::string& dest,
                                       const doradize::File& file, bool decompress, const std::string& description,
                                       const std::string& expected_arch,
                                       const std::vector<std::string>& supported_image_formats) {
  if (file.arch != expected_arch) {
    return base::Fail(base::WithCause(ErrDownloadSkipped().message() + ": " + base::QuoteBackquoted(file.location) +
                                          ": unsupported arch: " + base::QuoteBackquoted(file.arch),
                                      ErrDownloadSkipped()));
  }
  base::log::Info("Attempting to download " + description,
                  {{"location", file.location}, {"arch", file.arch}, {"digest", file.digest}});
  std::vector<Opt> opts = {WithCache(), WithDecompress(decompress),
                           WithDescription(description + " (" + platform::BaseOf(file.location) + ")"),
                           WithExpectedDigest(file.digest)};
  if (!supported_image_formats.empty()) opts.push_back(WithImageFormats(supported_image_formats));
  auto res = Download(ctx, dest, file.location, opts);
  if (!res) {
    return base::Fail(base::WithCause(
        "failed to download " + base::QuoteBackquoted(file.location) + ": " + res.error().message(), res.error()));
  }
  base::log::Debug(std::string("res.ValidatedDigest=") + (res->validated_digest ? "true" : "false"));
  if (res->status == "downloaded") {
    base::log::Info("Downloaded " + description + " from " + base::QuoteBackquoted(file.location));
  } else if (res->status == "used-cache") {
    base::log::Info("Using cache " + base::QuoteBackquoted(res->cache_path));
  } else {
    base::log::Warn("Unexpected result from downloader.Download(): {Status:" + res->status +
                    " CachePath:" + res->cache_path + " ContentType:" + res->content_type +
                    " ValidatedDigest:" + (res->validated_digest ? "true" : "false") + "}");
  }
  return res->cache_path;
}

base::Error Errors(const std::vector<base::Error>& errs) {
  std::vector<base::Error> joined;
  for (const auto& e : errs) {
    if (base::Is(e, ErrDownloadSkipped())) {
      base::log::Debug(e.message());
    } else {
      joined.push_back(e);
    }
  }
  if (!joined.empty()) return base::Join(joined);
  if (errs.empty()) return {};
  std::string text = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text += " ";
    text += errs[i].message();
  }
  return base::Error::New(text + "]");
}

}  // namespace tolv::vm::config::downloader

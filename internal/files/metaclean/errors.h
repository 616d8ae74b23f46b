// The error values of metadata cleaning. Each is one value compared by
// identity; callers test with base::Is, which also finds them inside joined
// or wrapped errors.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::files::metaclean {

// A format that can carry location or time-zone metadata but that cannot be
// cleaned, or a structure a cleaner refuses.
const base::Error& ErrUnsupportedFormat();
// Cleaning failed: the file would not stay usable. Joined in front of the
// cleaner's own error.
const base::Error& ErrCannotCleanSafely();
// No input stream at all.
const base::Error& ErrEmptyContent();
// A file to be cleaned is larger than 2 GiB.
const base::Error& ErrFileTooLarge();
// An archive entry that is neither a regular file nor a directory.
const base::Error& ErrLinkOrSpecial();

// "cleaning failed": ErrCannotCleanSafely joined with the cause, so that
// base::Is matches both.
base::Error CleaningFailed(const base::Error& cause);

// The answer of an upload whose cleaning failed, by the error's chain: a
// refused format or a file that cannot be cleaned safely is 422 with the
// refusal's text; anything else (read failures and body limits included)
// is 500 "文件元数据清理失败，请重试".
struct MetadataAnswer {
  int status = 500;
  std::string text;
};
MetadataAnswer MetadataErrorAnswer(const base::Error& err);

}  // namespace tolv::files::metaclean

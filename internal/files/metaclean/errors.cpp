/*
 * Defines the sentinel errors that cleaners return and turns a failed cleaning into the status and
 * text of an upload's answer, so the sentinels' messages double as text for the user.
 */
#include "internal/files/metaclean/errors.h"

namespace tolv::files::metaclean {

const base::Error& ErrUnsupportedFormat() {
  return base::Sentinel<ErrUnsupportedFormat>(
      "此格式暂不能安全清理元数据。可在设置→通用中明确开启“允许未支持格式原样传递”；原样文件可能保"
      "留定位、时区和地区元数据。");
}

const base::Error& ErrCannotCleanSafely() {
  return base::Sentinel<ErrCannotCleanSafely>(
      "无法在保持文件可用的前提下安全清理。可在设置→通用中明确允许原样传递，元数据可能保留。");
}

const base::Error& ErrEmptyContent() { return base::Sentinel<ErrEmptyContent>("文件内容为空"); }

const base::Error& ErrFileTooLarge() {
  return base::Sentinel<ErrFileTooLarge>("每个文件不能超过 2 GB");
}

const base::Error& ErrLinkOrSpecial() {
  return base::Sentinel<ErrLinkOrSpecial>("剪贴板不支持链接或特殊文件");
}

base::Error CleaningFailed(const base::Error& cause) {
  return base::Join({ErrCannotCleanSafely(), cause});
}

MetadataAnswer MetadataErrorAnswer(const base::Error& err) {
  // Looks through the whole error chain but answers with the sentinel's own message, so a cause
  // that CleaningFailed joined on stays out of the reply.
  if (base::Is(err, ErrUnsupportedFormat())) return {422, ErrUnsupportedFormat().message()};
  if (base::Is(err, ErrCannotCleanSafely())) return {422, ErrCannotCleanSafely().message()};
  return {500, "文件元数据清理失败，请重试"};
}

}  // namespace tolv::files::metaclean

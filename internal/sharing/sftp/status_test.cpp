#include "internal/sharing/sftp/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tolv::sharing::sftp {
namespace {

TEST(StatusTest, ErrorsMapToCodesAndFullTexts) {
  const base::Error not_exist_wrapped = base::Wrap(base::ErrNotExist(), "looking");
  struct Case {
    const char* name;
    base::Error err;
    uint32_t code;
    std::string msg;
  };
  const Case cases[] = {
      {"none", {}, kFxOk, ""},
      {"path error of ENOTDIR", base::PathErr("open", "/a/b", ENOTDIR), kFxNoSuchFile,
       "open /a/b: not a directory"},
      {"path error of ENOENT", base::PathErr("stat", "/x", ENOENT), kFxNoSuchFile,
       "stat /x: no such file or directory"},
      {"bare does-not-exist", base::ErrNotExist(), kFxNoSuchFile, "file does not exist"},
      {"path error of does-not-exist", base::PathErr("setstat", "/f", base::ErrNotExist()),
       kFxNoSuchFile, "setstat /f: file does not exist"},
      {"does-not-exist under plain context", not_exist_wrapped, kFxFailure,
       "looking: file does not exist"},
      {"EPERM", base::Errno(EPERM), kFxPermissionDenied, "operation not permitted"},
      {"EACCES", base::Errno(EACCES), kFxPermissionDenied, "permission denied"},
      {"EBADF", base::Errno(EBADF), kFxFailure, "bad file descriptor"},
      {"ENOTSUP", base::Errno(ENOTSUP), kFxFailure, "operation not supported"},
      {"ENOSYS", base::Errno(ENOSYS), kFxOpUnsupported, "function not implemented"},
      {"ELOOP", base::Errno(ELOOP), kFxNoSuchFile, "too many levels of symbolic links"},
      {"EINVAL", base::Errno(EINVAL), kFxBadMessage, "invalid argument"},
      {"ENAMETOOLONG", base::Errno(ENAMETOOLONG), kFxBadMessage, "file name too long"},
      {"EEXIST deep in a chain", base::Wrap(base::PathErr("rename", "/a", EEXIST), "x"), kFxFailure,
       "x: rename /a: file exists"},
      {"EACCES deep in a chain", base::Wrap(base::Wrap(base::Errno(EACCES), "b"), "a"),
       kFxPermissionDenied, "a: b: permission denied"},
      {"end of file", base::ErrEOF(), kFxEOF, "EOF"},
      {"fxerr 8", FxErr(kFxOpUnsupported), kFxOpUnsupported, "operation unsupported"},
      {"fxerr 9", FxErr(9), 9, "failure"},
      {"fxerr 0 wrapped", base::Wrap(FxErr(0), "ctx"), kFxOk, "ctx: OK"},
      {"errno wins over fxerr", base::Join({FxErr(kFxOpUnsupported), base::Errno(EPERM)}),
       kFxPermissionDenied, "operation unsupported\noperation not permitted"},
      {"end of file wins over fxerr", base::Join({FxErr(kFxBadMessage), base::ErrEOF()}), kFxEOF,
       "bad message\nEOF"},
      {"bare permission condition", base::ErrPermission(), kFxFailure, "permission denied"},
      {"own text", base::Error::New("too many open handles"), kFxFailure, "too many open handles"},
  };
  for (const Case& c : cases) {
    StatusError s = StatusFromError(c.err);
    EXPECT_EQ(s.code, c.code) << c.name;
    EXPECT_EQ(s.msg, c.msg) << c.name;
    EXPECT_EQ(s.lang, "") << c.name;
  }
}

TEST(StatusTest, ErrnoTranslation) {
  const std::pair<int, uint32_t> cases[] = {
      {0, kFxOk},
      {ENOENT, kFxNoSuchFile},
      {ENOTDIR, kFxNoSuchFile},
      {ELOOP, kFxNoSuchFile},
      {EACCES, kFxPermissionDenied},
      {EPERM, kFxPermissionDenied},
      {EINVAL, kFxBadMessage},
      {ENAMETOOLONG, kFxBadMessage},
      {ENOSYS, kFxOpUnsupported},
      {EBADF, kFxFailure},
      {EEXIST, kFxFailure},
      {ENOTEMPTY, kFxFailure},
      {EBUSY, kFxFailure},
      {EXDEV, kFxFailure},
      {ENOTSUP, kFxFailure},
  };
  for (auto [num, code] : cases) EXPECT_EQ(TranslateErrno(num), code) << num;
  uint32_t code = 99;
  EXPECT_FALSE(TranslateSyscallError(base::Error::New("plain"), &code));
  EXPECT_EQ(code, 99u);
  EXPECT_TRUE(TranslateSyscallError(base::Wrap(base::SysErr("openat2", EACCES), "x"), &code));
  EXPECT_EQ(code, kFxPermissionDenied);
}

TEST(StatusTest, NamesAndTexts) {
  EXPECT_EQ(PacketTypeName(201), "SSH_FXP_EXTENDED_REPLY");
  EXPECT_EQ(PacketTypeName(3), "SSH_FXP_OPEN");
  EXPECT_EQ(PacketTypeName(21), "unknown");
  EXPECT_EQ(PacketTypeName(0), "unknown");
  EXPECT_EQ(StatusCodeName(9), "unknown");
  EXPECT_EQ(StatusCodeName(kFxNoSuchFile), "SSH_FX_NO_SUCH_FILE");
  const char* texts[] = {
      "OK",          "EOF",           "no such file",    "permission denied",    "failure",
      "bad message", "no connection", "connection lost", "operation unsupported"};
  for (uint32_t c = 0; c < 9; ++c) EXPECT_EQ(StatusCodeText(c), texts[c]);
  EXPECT_EQ(StatusCodeText(10), "failure");
  EXPECT_EQ(FxErr(7).message(), "connection lost");
  // A code taken as 8 bits for its name: 258 reads as 2.
  EXPECT_EQ((StatusError{258, "x", ""}.ErrorText()), "sftp: \"x\" (SSH_FX_NO_SUCH_FILE)");
  EXPECT_EQ((StatusError{kFxFailure, "a \"q\"\n", ""}.ErrorText()),
            "sftp: \"a \\\"q\\\"\\n\" (SSH_FX_FAILURE)");
}

}  // namespace
}  // namespace tolv::sharing::sftp

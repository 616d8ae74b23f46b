/*
 * Turns texts, errno codes and other errors into nodes behind Error handles, and searches the
 * chains they form. Wrapping makes a new node that holds a handle to its cause, so the wrapped
 * error stays unchanged and can sit in several chains. Lookups go through detail::Walk, which
 * visits a node before its causes; Is tests each visited node by identity, then by matches(),
 * which is how an errno answers to a sentinel.
 */
#include "internal/foundation/base/error.h"

#include <cerrno>
#include <cstring>

namespace tolv::base {
namespace {

class TextError : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

class WrapError : public ErrorNode {
 public:
  WrapError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  std::vector<Error> causes() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
};

class JoinError : public ErrorNode {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].message();
    }
    return out;
  }
  std::vector<Error> causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Returns a copy, since the text may sit in the local buffer. "No such file or directory" becomes
// "no such file or directory", while a text that opens with two capitals, as an acronym does,
// keeps its case.
std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  // Lower-case the first letter, as system error texts read inside messages.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

class ErrnoError : public ErrorNode {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  std::string message() const override { return ErrnoText(code_); }
  // Targets are compared by identity, so a wrapped sentinel passed as the target matches nothing
  // here.
  bool matches(const Error& target) const override {
    if (target == ErrNotExist()) return code_ == ENOENT;
    if (target == ErrExist()) return code_ == EEXIST;
    if (target == ErrPermission()) return code_ == EACCES || code_ == EPERM;
    return false;
  }
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<TextError>(std::move(message)));
}

std::string Error::message() const { return node_ ? node_->message() : std::string(); }

std::unexpected<Error> Fail(std::string message) { return Fail(Error::New(std::move(message))); }

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return {};
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Error(std::make_shared<WrapError>(std::move(text), cause));
}

Error WithCause(std::string message, const Error& cause) {
  // With an empty cause the node still lists one cause, an empty Error: Walk turns back at it and
  // Unwrap returns it as no error.
  return Error(std::make_shared<WrapError>(std::move(message), cause));
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  for (const Error& e : errs) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return {};
  // A single survivor is still put in a JoinError: Join({Error(), a}) has a's text and Is finds a
  // in it, but it is not == a.
  return Error(std::make_shared<JoinError>(std::move(kept)));
}

Error Unwrap(const Error& err) {
  if (!err) return {};
  auto causes = err.node()->causes();
  return causes.size() == 1 ? causes[0] : Error();
}

bool Is(const Error& err, const Error& target) {
  // An empty target asks whether err is a success; it has no node whose address the walk could
  // compare.
  if (!target) return !err;
  return detail::Walk(err,
                      [&](const ErrorNode& n) { return &n == target.node() || n.matches(target); });
}

std::string SysError::message() const { return op_ + ": " + ErrnoText(code_); }

// Borrows ErrnoError's mapping through a temporary, so both kinds of system error match the same
// sentinels.
bool SysError::matches(const Error& target) const { return ErrnoError(code_).matches(target); }

std::string PathError::message() const { return op_ + " " + path_ + ": " + cause_.message(); }

Error Errno(int code) { return Error(std::make_shared<ErrnoError>(code)); }
Error SysErr(std::string op, int code) {
  return Error(std::make_shared<SysError>(std::move(op), code));
}
Error PathErr(std::string op, std::string path, int code) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), Errno(code)));
}
Error PathErr(std::string op, std::string path, Error cause) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), std::move(cause)));
}

int ErrnoOf(const Error& err) {
  int code = 0;
  // Zero means keep looking, so the first non-zero code in depth-first order wins: Errno(EACCES)
  // joined with Errno(ENOENT) gives EACCES.
  detail::Walk(err, [&](const ErrorNode& n) {
    if (auto* e = dynamic_cast<const ErrnoError*>(&n)) code = e->code();
    if (auto* e = dynamic_cast<const SysError*>(&n)) code = e->code();
    return code != 0;
  });
  return code;
}

// Unlike ErrnoOf, this goes on past a code that is not listed: for EACCES joined with ENOENT,
// asking for ENOENT is true.
bool IsErrno(const Error& err, std::initializer_list<int> codes) {
  return detail::Walk(err, [&](const ErrorNode& n) {
    int code = 0;
    if (auto* e = dynamic_cast<const ErrnoError*>(&n)) code = e->code();
    if (auto* e = dynamic_cast<const SysError*>(&n)) code = e->code();
    if (code == 0) return false;
    for (int c : codes) {
      if (c == code) return true;
    }
    return false;
  });
}

const Error& ErrNotExist() { return Sentinel<ErrNotExist>("file does not exist"); }
const Error& ErrExist() { return Sentinel<ErrExist>("file already exists"); }
const Error& ErrPermission() { return Sentinel<ErrPermission>("permission denied"); }

const Error& ErrEOF() { return Sentinel<ErrEOF>("EOF"); }
// A node of its own, so Is(ErrUnexpectedEOF(), ErrEOF()) is false and truncated input does not
// pass for a plain end.
const Error& ErrUnexpectedEOF() { return Sentinel<ErrUnexpectedEOF>("unexpected EOF"); }
const Error& ErrClosed() { return Sentinel<ErrClosed>("use of closed file or connection"); }

}  // namespace tolv::base

// Errors as values.
//
// An Error is a cheap, immutable handle to an error node; an empty Error means
// success. Errors wrap causes (one, or several for a joined error), sentinel
// errors are compared by identity, and Is/As walk the whole chain the way
// callers expect: Is(err, ErrNotExist()) holds for any wrapped ENOENT, and
// As<PathError>(err) finds a path failure anywhere below.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolv::base {

class ErrorNode;

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A plain error with this text and no cause. Each call makes a distinct
  // identity; Sentinel below makes one per accessor for errors that callers
  // compare with Is.
  static Error New(std::string message);
  static Error New(std::string_view message) { return New(std::string(message)); }
  static Error New(const char* message) { return New(std::string(message)); }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text; empty for no error.
  std::string message() const;

  const ErrorNode* node() const { return node_.get(); }

  // Identity: two handles to the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// The node behind an Error. Packages derive their own error kinds from it and
// find them again with As<T>.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string message() const = 0;
  // The wrapped causes: none, one, or several for a joined error.
  virtual std::vector<Error> causes() const { return {}; }
  // Lets an error declare that it stands for a sentinel (an ENOENT system
  // error matches ErrNotExist(), for instance).
  virtual bool matches(const Error& /*target*/) const { return false; }
};

template <class T>
using Result = std::expected<T, Error>;

// The sentinel error of an accessor function: made with this text on the
// first call, the same Error on every call after. Its identity belongs to
// the accessor, so two sentinels never match each other, whatever their
// texts. An accessor is one line:
//
//   const Error& ErrNotFound() { return Sentinel<ErrNotFound>("not found"); }
//
// The sentinel lives until the process is gone: a thread that still runs
// while the program exits (a pool's task, a relay ending) may make or
// compare one after the exit handlers have run.
template <auto Accessor>
requires std::is_invocable_r_v<const Error&, decltype(Accessor)>
const Error& Sentinel(const char* text) {
  static const Error* const e = new Error(Error::New(text));
  return *e;
}

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
std::unexpected<Error> Fail(std::string message);

// "context: cause". An empty cause gives an empty error.
Error Wrap(const Error& cause, std::string_view context);
// An error whose whole text is `message` and whose cause is `cause` (the
// cause's text is not added). An empty cause still gives an error.
Error WithCause(std::string message, const Error& cause);
// All non-empty errors joined; texts separated by newlines. None gives none.
Error Join(const std::vector<Error>& errs);
// The single cause of a wrapping error; empty when it has none or several.
Error Unwrap(const Error& err);

// True when err or anything in its cause chain is target, or declares that
// it matches target.
bool Is(const Error& err, const Error& target);

// The first node of type T in the chain (depth first, in cause order).
template <class T>
const T* As(const Error& err);

namespace detail {
// Calls visit(node) on every node of the chain until it returns true.
template <class F>
bool Walk(const Error& err, F&& visit, int depth = 0) {
  if (!err || depth > 256) return false;
  if (visit(*err.node())) return true;
  for (const Error& c : err.node()->causes()) {
    if (Walk(c, visit, depth + 1)) return true;
  }
  return false;
}
}  // namespace detail

template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  detail::Walk(err, [&](const ErrorNode& n) {
    found = dynamic_cast<const T*>(&n);
    return found != nullptr;
  });
  return found;
}

// ---- System errors -------------------------------------------------------

// A failed system call: "<op>: <strerror>".
class SysError : public ErrorNode {
 public:
  SysError(std::string op, int code) : op_(std::move(op)), code_(code) {}
  std::string message() const override;
  bool matches(const Error& target) const override;
  const std::string& op() const { return op_; }
  int code() const { return code_; }

 private:
  std::string op_;
  int code_;
};

// A failed operation on a path: "<op> <path>: <cause>".
class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string message() const override;
  std::vector<Error> causes() const override { return {cause_}; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  const Error& cause() const { return cause_; }

 private:
  std::string op_;
  std::string path_;
  Error cause_;
};

// An errno as an error ("no such file or directory").
Error Errno(int code);
// "<op>: <strerror>" for a system call.
Error SysErr(std::string op, int code);
// "<op> <path>: <strerror>".
Error PathErr(std::string op, std::string path, int code);
Error PathErr(std::string op, std::string path, Error cause);

// The errno carried anywhere in the chain, or 0.
int ErrnoOf(const Error& err);
// True when the chain holds one of these errno values.
bool IsErrno(const Error& err, std::initializer_list<int> codes);

// Sentinels that system errors match by errno.
const Error& ErrNotExist();    // ENOENT
const Error& ErrExist();       // EEXIST
const Error& ErrPermission();  // EACCES, EPERM

// Stream sentinels.
const Error& ErrEOF();            // "EOF": the plain end of input
const Error& ErrUnexpectedEOF();  // "unexpected EOF": input ended inside a value or record
const Error& ErrClosed();         // "use of closed file or connection"

}  // namespace tolv::base

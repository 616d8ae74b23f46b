// ServeMux: the request multiplexer. Patterns are "[METHOD ]PATH":
//   - a PATH ending in "/" matches that path and everything below it;
//   - a segment "{name}" matches one path segment, read back with
//     Request::PathValue("name"); a final "{name...}" matches the rest of the
//     path (possibly empty); a final "{$}" matches only the path ending in "/";
//   - a pattern with a method matches that method only, except that GET also
//     matches HEAD; a pattern without one matches every method.
// When several patterns match a request the most specific one wins: the one
// whose matches are a strict subset of the other's. Two patterns that match
// some request in common with neither more specific conflict, and the second
// registration is refused. Segments are matched unescaped ("%2F" stays inside
// its segment).
//
// Serving cleans the request path first: a path that is not clean ("/a/../b",
// "//a") is redirected (301) to its clean form, and a path without its final
// "/" is redirected to it when only the subtree pattern would match it. A
// path matched by some pattern but not for the request's method answers 405
// with an Allow header listing the methods that do match (sorted, ", "
// separated, HEAD included with GET); a path matched by nothing answers 404
// "404 page not found".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/web/http.h"

namespace tolv::web {

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers a handler. Fails for an invalid pattern, an empty handler or a
  // pattern that conflicts with one registered before; the mux is then
  // unchanged.
  base::Error Handle(std::string_view pattern, HandlerFunc handler);
  base::Error HandleFunc(std::string_view pattern, HandlerFunc handler) {
    return Handle(pattern, std::move(handler));
  }

  // Dispatches the request: sets request.pattern and the path values of the
  // winning pattern and runs its handler, or answers the redirect, 405 or
  // 404 described above.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // A handler that dispatches through this mux (which must outlive it).
  HandlerFunc AsHandler() const;

  // The registered pattern texts, in registration order.
  std::vector<std::string> Patterns() const;

 private:
  struct Pattern;
  struct Entry;
  struct Match;
  struct Index;
  struct SplitPath;

  Match Find(const Index& index, std::string_view method, const SplitPath& path) const;
  std::vector<std::string> AllowedMethods(const Index& index, const SplitPath& path) const;
  // The index of the patterns registered so far, built when a request first
  // needs it after a registration.
  const Index& CurrentIndex() const;

  // Lookups read the current index without a lock. Entries and indexes are
  // never freed while the mux lives, so a handler runs from its entry
  // without a copy; registrations happen at start-up, so only a few indexes
  // are ever built.
  mutable std::mutex mu_;                              // guards entries_, indexes_ and by_prefix_
  std::vector<std::unique_ptr<const Entry>> entries_;  // registration order
  // The entries by their leading literal segments, for the conflict check
  // of a new pattern.
  struct PrefixIndex;
  std::unique_ptr<PrefixIndex> by_prefix_;
  std::atomic<uint64_t> generation_{0};                // entries_.size(), published
  mutable std::vector<std::unique_ptr<const Index>> indexes_;
  mutable std::atomic<const Index*> index_{nullptr};
};

// The request path as sent, still escaped: the path part of the request
// target, or the escaped form of Request::path when there is no target.
std::string EscapedPath(const Request& r);

}  // namespace tolv::web

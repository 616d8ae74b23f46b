// Static files compiled into the program, and the handler that serves them
// with content types, conditional requests and byte ranges.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/http.h"

namespace tolv::web {

struct EmbeddedFile {
  std::string_view data;
  // Zero for files without a modification time: no Last-Modified is sent
  // and date conditions do not apply.
  base::Clock::time_point mod_time{};
  // A quoted entity tag ("\"v1\"" or "W/\"v1\""), or empty for none.
  std::string etag;
};

// A read-only tree of files addressed by slash-separated paths relative to
// its root ("index.html", "assets/app.js"). Folders exist implicitly: a
// folder is any proper prefix of a file's path. The root folder is ".".
class EmbeddedFS {
 public:
  // Adds a file whose bytes live as long as the program (compiled-in data).
  // The path must be clean and relative: no leading or doubled "/", no "."
  // or ".." elements; a path already used, or one that is a folder of
  // another file, is refused.
  base::Error Add(std::string_view path, std::string_view data,
                  base::Clock::time_point mod_time = {}, std::string etag = {});
  // The same with bytes that the tree keeps a copy of.
  base::Error AddCopy(std::string_view path, std::string data,
                      base::Clock::time_point mod_time = {}, std::string etag = {});

  // The file at path, or nullptr (also for folders).
  const EmbeddedFile* Find(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  // Every file path, sorted.
  std::vector<std::string> Paths() const;
  // The tree below folder dir, with paths relative to it.
  base::Result<EmbeddedFS> Sub(std::string_view dir) const;

 private:
  base::Error Insert(std::string_view path, EmbeddedFile file,
                     std::shared_ptr<const std::string> owned);

  std::map<std::string, EmbeddedFile, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
  std::vector<std::shared_ptr<const std::string>> owned_;
};

// Serves fs at the root of the request path:
//   - "/" and every folder path ending in "/" serve the folder's
//     "index.html"; a folder without one answers a plain HTML listing of
//     its entries;
//   - a folder path without its final "/" is redirected (301) to it, a file
//     path with a final "/" to the file, and ".../index.html" to the folder;
//   - a missing file answers 404 "404 page not found";
//   - files go out through ServeContent.
HandlerFunc FileServer(EmbeddedFS fs);

// Replies with content (as GET and HEAD want it): Content-Type from the
// extension of name, else from the first bytes (unless the handler set one);
// Last-Modified when mod_time is set; the entity tag already in the reply
// header ("Etag") or none; If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since (304 / 412) and If-Range; a single byte range answers
// 206 with Content-Range, an unsatisfiable one 416, several are answered
// with the whole content.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  base::Clock::time_point mod_time, std::string_view content);

// Reads up to n bytes at offset (0 at the end).
using ReadAtFunc = std::function<base::Result<size_t>(int64_t offset, char* buf, size_t n)>;
// ServeContent over content of a known size read in pieces (an open file
// with positioned reads), never held whole in memory. A failed or short
// read ends the reply early.
void ServeContentAt(ResponseWriter& w, const Request& r, std::string_view name,
                    base::Clock::time_point mod_time, int64_t size, const ReadAtFunc& read_at);

}  // namespace tolv::web

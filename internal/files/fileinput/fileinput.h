// File input into the guest: the file targets (a terminal, a page of the
// guest browser, a guest desktop session) and when they may receive, the
// desktop file service of every guest desktop session as this side asks it
// (one curl request over its Unix socket, or the terminal variant
// `desktop-files --save-file`), the poll of all sessions with its merge and
// the owners of pending desktop requests, and the routes that start,
// finish and cancel deliveries and stream files through metadata cleaning
// into the guest.
//
// The area reaches the rest of the service only through its Core; the
// service's state lock `mu` guards the owner table and is never held
// across a guest command.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/proc/proc.h"
#include "internal/files/metaclean/metaclean.h"
#include "internal/foundation/web/http.h"

namespace tolv::files::fileinput {

// ---- Targets -------------------------------------------------------------------

// A UUID: 8-4-4-4-12 hexadecimal digits of either case.
bool IsUUID(std::string_view id);
// A terminal id is 16 lower-case hexadecimal digits, or the 32 with which
// this service's terminal table names its terminals; every other kind's id
// is a UUID.
bool ValidFileTargetID(std::string_view kind, std::string_view id);
// 24 lower-case hexadecimal digits.
bool IsDesktopInstanceID(std::string_view id);
// The socket of a desktop session's file service: "" or "default" is the
// default session's; an instance id names an account desktop's; anything
// else is "桌面实例标识无效".
base::Result<std::string> DesktopFileSocket(std::string_view desktop);

// The first 4096 bytes of a guest command's error output.
class StderrTail {
 public:
  static constexpr size_t kLimit = 4096;
  void Write(std::string_view data);
  std::string str() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// The body before the last "\nTOLV_FILE_HTTP:" line and the status after it
// (0 when it is no number); without the marker, the whole output and 0.
std::pair<std::string, int> SplitStatusMarker(std::string_view output);

// The owners of pending desktop requests: request id to desktop instance
// ("" for the default session). Guarded by the lock the caller holds.
class OwnerTable {
 public:
  static constexpr size_t kMax = 1024;
  // Ignores ids that are not UUIDs; "default" is stored as "". A full table
  // is emptied first when the id is new.
  void RememberLocked(std::string_view id, std::string_view desktop);
  std::string OwnerLocked(std::string_view id) const;
  size_t SizeLocked() const { return owners_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> owners_;
};

// The merged poll of all desktop sessions: sources "default" first, then
// the instances in byte order; repeated ids dropped, every element marked
// with its desktop, the owners remembered.
json::Value MergeDesktopFilePoll(const json::Value& poll, OwnerTable& owners);

// ---- Cleaning ------------------------------------------------------------------

// Why an uploaded file was not taken: the user's text and the reply status.
struct FileRefusal {
  std::string text;
  int status = 400;
};

// A reader over a request body that fails past the limit (with the
// too-large text) instead of ending there, so a body longer than it is
// never taken as complete.
class LimitedBody : public base::Reader {
 public:
  LimitedBody(base::Reader* inner, int64_t limit, std::string too_large)
      : inner_(inner), left_(limit), too_large_(std::move(too_large)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  bool exceeded() const { return exceeded_; }

 private:
  base::Reader* inner_;
  int64_t left_;
  std::string too_large_;
  bool exceeded_ = false;
};

// One uploaded file after the metadata cleaning: deliver exactly
// prepared.size bytes of prepared.body(), then let it go (its temporary
// file goes with it). The body may still read the request, through the
// limit, so the request must outlive it.
struct CleanedUpload {
  std::unique_ptr<LimitedBody> limited;
  metaclean::Prepared prepared;
  // The request ran past the limit (answered 413 with the too-large text).
  bool exceeded() const { return limited && limited->exceeded(); }
  ~CleanedUpload() { (void)prepared.Close(); }
};

// The one cleaning of every file input: a body of at most limit bytes
// (content_length -1 when unknown), cleaned of metadata by its name's
// format (allow_unclean passes what cannot be cleaned, marked), and a body
// without a declared length staged whole first, so a stream that breaks
// off or runs over fails here, before any of it is delivered.
std::expected<std::unique_ptr<CleanedUpload>, FileRefusal> CleanUpload(
    std::string_view name, base::Reader* body, int64_t content_length, int64_t limit,
    std::string_view too_large, bool allow_unclean);

// A file saved into a host folder.
struct SavedFile {
  std::string name;  // its name in the folder (a number added when taken)
  int64_t size = 0;
  bool unclean = false;  // metadata may remain
};

// Cleans an uploaded file (CleanUpload) and saves it into the subfolder
// (one name, made 0700 when missing) of the host folder, both opened as
// folders without following a link in their last step. The file appears
// under its name only once it is whole and on disk; a body that breaks
// off, runs over or fails the cleaning leaves nothing in the folder. A
// name already taken gets " (2)", " (3)", ... before its extension.
std::expected<SavedFile, FileRefusal> SaveCleanedFile(const std::string& folder,
                                                      std::string_view subfolder,
                                                      std::string_view name, base::Reader* body,
                                                      int64_t content_length, int64_t limit,
                                                      std::string_view too_large,
                                                      bool allow_unclean);

// ---- The area ------------------------------------------------------------------------

struct Core {
  std::string config_dir;
  std::mutex* mu = nullptr;
  // With mu held.
  std::function<bool()> ready_locked;
  // With mu held: whether the terminal exists and is not closed.
  std::function<bool(const std::string&)> terminal_open_locked;
  std::function<bool()> allow_unclean_locked;
  std::function<bool()> managed_host;
  // The guest profile's rewriting of a command that names the work user
  // "tolv" or its home "/home/tolv". Empty: unchanged.
  std::function<base::Result<std::string>(const std::string&)> linux_template;
  std::function<base::Result<proc::Command>(const std::vector<std::string>&)> ssh_command;
  std::function<base::Result<std::string>()> ssh_target;
  // A one-shot guest script.
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> guest;
  std::function<std::string()> environment_dir;
  // One request to the guest browser controller: its reply body.
  std::function<base::Result<std::string>(const base::Context&, std::string_view method,
                                          std::string_view path, const std::string& body)>
      guest_api;
  // One action of the guest browser controller ("ime", "tabs"): its JSON
  // reply; empty: the controller cannot be reached.
  std::function<base::Result<std::string>(const base::Context&, const std::string&)>
      browser_action;
  // The browser's upload route for one file; empty: 501 with the not-built
  // text of the environment browser.
  std::function<void(web::ResponseWriter&, web::Request&)> browser_upload;
  // The project operation lock (the caller releases op) and the rest of
  // what the folder action needs of the projects.
  std::mutex* op = nullptr;
  std::function<bool(const base::Context&)> lock_project_operation;
  std::function<bool()> job_running;
  std::function<base::Result<std::string>(const std::string&)> connect_project;
};

// What one guest command gave.
struct GuestRun {
  std::string out;
  base::Error process;  // the command failed (start, exit, signal)
  base::Error read;     // reading its output failed
  bool oversized = false;
  bool started = false;  // the command started
  std::string stderr_text;
};

class Area {
 public:
  explicit Area(Core core);

  bool FileTargetReady(std::string_view kind, std::string_view id);
  void RememberDesktopFileOwner(std::string_view id, std::string_view desktop);
  std::string DesktopFileOwner(std::string_view id);

  // The work-user prefix of guest commands.
  std::string WorkUserPrefix() const;
  // Runs a command in the guest (`ssh -T target -- exec /bin/bash
  // --noprofile --norc -c COMMAND`) fed with body (may be null), reading
  // at most limit bytes of output (limit + 1 bytes kill it).
  GuestRun RunGuest(const base::Context& ctx, const std::string& command, base::Reader* body,
                    size_t limit);
  // One request to a desktop session's file service, or for kind
  // "terminal" one --save-file run: the answer's JSON object. A body_size
  // that is not negative is the body's exact length, told to the guest so
  // that a body cut short is never kept as a whole file.
  base::Result<json::Value> GuestFilesForDesktop(const base::Context& ctx,
                                                 std::string_view desktop, std::string_view kind,
                                                 std::string_view method, std::string_view route,
                                                 base::Reader* body, std::string_view file_name,
                                                 int64_t body_size = -1);
  // The merged poll of every running desktop session (before the downloads
  // are resolved).
  base::Result<json::Value> PollAllDesktopFiles(const base::Context& ctx);

  // POST /api/input/files/{action}
  void Action(web::ResponseWriter& w, web::Request& r);
  // POST /api/input/files/{target}/{id}?name=NAME
  void Upload(web::ResponseWriter& w, web::Request& r);
  // GET /api/input/files/desktop/requests
  void Requests(web::ResponseWriter& w, web::Request& r);

  // POST /api/input/paste/start, /api/input/paste/cancel, /api/input/text
  // and /api/input/image.
  void PasteStart(web::ResponseWriter& w, web::Request& r);
  void PasteCancel(web::ResponseWriter& w, web::Request& r);
  void Text(web::ResponseWriter& w, web::Request& r);
  void Image(web::ResponseWriter& w, web::Request& r);
  // The PNG in the terminal: image-input save's answer.
  base::Result<json::Value> GuestImage(const base::Context& ctx, const std::string& png);

 private:
  // Whether answer's "path" is a string that begins with the guest
  // profile's form of one of the prefixes and holds none of forbidden.
  bool AnswerPathUnder(const json::Value& answer, std::initializer_list<std::string_view> prefixes,
                       std::string_view forbidden) const;
  // Replaces the downloads of a poll by the valid ones, resolved to this
  // computer.
  void ResolveDownloads(json::Value& result);

  Core c_;
  OwnerTable owners_;  // guarded by mu
};

// A pasted image: strict standard Base64 of a whole PNG of at most 20 MiB
// and 40,000,000 pixels, given back cleaned; the user's error text.
base::Result<std::string> DecodeInputImage(std::string_view base64);
base::Result<std::string> ValidateInputImage(std::string_view png);
// 32 characters of 0-9 and a-f.
bool IsInputContext(std::string_view context);

// The poll script's text for a work-user prefix.
std::string PollScript(std::string_view prefix);

}  // namespace tolv::files::fileinput

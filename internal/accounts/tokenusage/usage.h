// Token usage statistics of Claude Code in the guest: the last valid
// snapshot of the guest's collector, kept in token-usage.json with the
// switch and the cutoff, its routes (GET and POST /api/token-usage) and the
// background refresh that the token-usage monitor runs once a minute.
//
// Lock order: the service's own lock (mu) comes first; while holding it the
// service asks, briefly, the availability and the account names (the
// service state lock and the accounts lock), never the other way round.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::web {
class ResponseWriter;
struct Request;
}  // namespace tolv::web

namespace tolv::accounts::tokenusage {

// One day's totals of one model, login and client.
struct Day {
  std::string date;
  std::string model;
  std::string source;
  std::string client;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t requests = 0;
};
constexpr auto JsonFields(const Day*) {
  return json::Fields(json::Field("date", &Day::date), json::Field("model", &Day::model),
                      json::Field("source", &Day::source),
                      json::Field("client", &Day::client, json::OmitEmpty),
                      json::Field("input_tokens", &Day::input_tokens),
                      json::Field("output_tokens", &Day::output_tokens),
                      json::Field("cache_read_input_tokens", &Day::cache_read_input_tokens),
                      json::Field("cache_creation_input_tokens", &Day::cache_creation_input_tokens),
                      json::Field("requests", &Day::requests));
}

// What the collector answers. days is null before the first snapshot.
struct Snapshot {
  int64_t version = 0;
  int64_t updated_at = 0;
  std::string timezone;
  std::string today;
  double cutoff = 0;
  bool pending = false;
  int64_t invalid_records = 0;
  std::optional<std::vector<Day>> days;
};
constexpr auto JsonFields(const Snapshot*) {
  using S = Snapshot;
  return json::Fields(json::Field("version", &S::version), json::Field("updated_at", &S::updated_at),
                      json::Field("timezone", &S::timezone), json::Field("today", &S::today),
                      json::Field("cutoff", &S::cutoff), json::Field("pending", &S::pending),
                      json::Field("invalid_records", &S::invalid_records),
                      json::Field("days", &S::days));
}

// token-usage.json.
struct State {
  bool enabled = true;
  double cutoff = 0;  // Unix seconds with millisecond resolution; 0: none
  Snapshot snapshot;
};
constexpr auto JsonFields(const State*) {
  return json::Fields(json::Field("enabled", &State::enabled),
                      json::Field("cutoff", &State::cutoff),
                      json::Field("snapshot", &State::snapshot));
}

// What both routes answer.
struct View {
  bool enabled = true;
  double cutoff = 0;
  Snapshot snapshot;
  bool available = false;
  std::map<std::string, std::string> sources;
};
constexpr auto JsonFields(const View*) {
  return json::Fields(json::Field("enabled", &View::enabled), json::Field("cutoff", &View::cutoff),
                      json::Field("snapshot", &View::snapshot),
                      json::Field("available", &View::available),
                      json::Field("sources", &View::sources));
}

// The body of POST /api/token-usage.
struct Input {
  std::string action;
  std::optional<bool> enabled;
};
constexpr auto JsonFields(const Input*) {
  return json::Fields(json::Field("action", &Input::action),
                      json::Field("enabled", &Input::enabled, json::OmitEmpty));
}

// What the collector's guest run gave.
struct GuestReply {
  std::string out;
  base::Error error;
};

// What the service needs of the server. Every member must be set.
struct Core {
  // token-usage.json in the configuration directory.
  std::string path;
  // The environment is ready, the service not closing and the guest needs
  // no component update.
  std::function<bool()> available;
  // The login profile id of every registry account not of the default
  // source, to its display name.
  std::function<std::map<std::string, std::string>()> account_names;
  // The guest command wrapped to run as the guest's work user.
  std::function<std::string(const std::string&)> wrap_as_work_user;
  // Runs a guest command fed with input, with an output limit.
  std::function<GuestReply(const base::Context& ctx, const std::string& command,
                           std::string_view input, int64_t limit)>
      guest_input;
  // The account's unlocked period; nullopt unless the account is open.
  std::function<std::optional<base::Context>()> access;
  // Unix time in milliseconds.
  std::function<int64_t()> now_ms;
};

// The command's bootstrap: the program's text gzip-compressed and in
// Base85 takes the place of %s.
inline constexpr std::string_view kBootstrap =
    "import base64,gzip;exec(compile(gzip.decompress(base64.b85decode('%s')),'<statistics>','exec'))";

// The guest command line of a collector program (before the work-user
// wrapping): "exec python3 -I -c <bootstrap>", each word quoted for the
// guest's shell with quote.
base::Result<std::string> CollectorCommand(
    std::string_view program, const std::function<std::string(std::string_view)>& quote);

// The guest collector's program text, compiled in.
std::string_view CollectorProgram();

// The labels of the view's sources: the two fixed ones, the account names,
// and "已移除的账号配置" for every source of the days still missing.
std::map<std::string, std::string> Sources(const std::map<std::string, std::string>& names,
                                           const Snapshot& snapshot);

// Checks a collector snapshot before it may replace the stored one.
base::Error CheckSnapshot(const Snapshot& snapshot);

class Service {
 public:
  // command makes CollectorCommand of the collector's program; it is called
  // once, at the first collection (compressing the program is work a start
  // need not wait for), and its result is wrapped here for the work user. A
  // failure to make it fails every collection.
  Service(Core core, std::function<base::Result<std::string>()> command);

  // GET /api/token-usage.
  void Get(web::ResponseWriter& w, web::Request& r);
  // POST /api/token-usage: refresh, configure, clear.
  void Mutate(web::ResponseWriter& w, web::Request& r);
  // One pass of the background refresh, given whether a job runs.
  void WatchPass(const base::Context& lifetime, const std::function<bool()>& busy);

  // The state of token-usage.json over the defaults; its errors carry the
  // routes' texts.
  base::Error Load(State& state) const;
  // One collection into state; on failure state is unchanged.
  base::Error Collect(const base::Context& ctx, State& state, bool scan);
  View ViewOf(const State& state) const;
  // The full guest command of a collection (wrapped for the work user), made
  // at the first call.
  const base::Result<std::string>& Command();

 private:
  base::Error Store(const State& state) const;

  Core core_;
  std::mutex mu_;
  std::function<base::Result<std::string>()> make_command_;
  std::once_flag command_once_;
  base::Result<std::string> command_;
};

}  // namespace tolv::accounts::tokenusage

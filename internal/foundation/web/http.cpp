/*
 * Implements header storage, request body reading, replies kept in memory, redirects, HTTP dates
 * and path cleaning. Every header lookup goes through one linear search that ignores ASCII case,
 * and a field gets its canonical name when it is first added. Bodies are pulled through Read until
 * it returns 0, which means the end; the limited readers ask for one byte past their limit to tell
 * a body that just fits from one that is too long. Reply helpers fill in the header first, then
 * send the status, then write the body, because the header is fixed once the status goes out.
 * Dates are computed with plain integer arithmetic, without time zone or locale calls.
 */
#include "internal/foundation/web/http.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "internal/foundation/base/text.h"

namespace tolv::web {
bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds A-Z onto a-z, so one range test covers both cases. Bytes from 0x80 up
  // stay above 'z' and fail here.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the terminating zero of its string, so a zero byte has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

namespace {

// Lower and Upper change ASCII letters only, so the result does not depend on the process locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Bytes outside A-Z and a-z must match exactly, so UTF-8 text gets no case folding.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // A single byte outside the token set leaves the whole name as it is; this check runs first so
  // that no half-converted name can come out.
  for (char c : name) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    // Only a hyphen starts a new upper-case letter; a digit or other token byte does not, so
    // "x-2fa-KEY" becomes "X-2fa-Key".
    upper = c == '-';
  }
  return out;
}

// ---- Header ----------------------------------------------------------------

bool HasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const std::string& v : h.Values(name)) {
    size_t i = 0;
    // The bound is inclusive so that an empty value, or the part after a trailing comma, still
    // counts as one empty element. On the last element j equals v.size(), so i becomes v.size() +
    // 1 and the loop ends.
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      // Only spaces and tabs around an element are cut, and the rest must equal the token as a
      // whole: "keep-alive-x" does not match "keep-alive".
      std::string_view t = base::Trim(std::string_view(v.data() + i, j - i), " \t");
      if (EqualFold(t, token)) return true;
      i = j + 1;
    }
  }
  return false;
}

// The pointer refers into fields_, so adding or erasing a field can invalidate it. Callers use it
// at once and do not keep it.
Header::Field* Header::find(std::string_view name) {
  for (Field& f : fields_) {
    if (EqualFold(f.name, name)) return &f;
  }
  return nullptr;
}

const Header::Field* Header::find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) return &f;
  }
  return nullptr;
}

// An absent field and a field whose first value is empty both give ""; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  const Field* f = find(name);
  return f && !f->values.empty() ? f->values.front() : std::string();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  const Field* f = find(name);
  return f ? f->values : std::vector<std::string>{};
}

// An existing field keeps its position and its stored name; only the values are replaced, however
// many there were.
void Header::Set(std::string_view name, std::string value) {
  if (Field* f = find(name)) {
    f->values.assign(1, std::move(value));
    return;
  }
  fields_.push_back(Field{CanonicalHeaderKey(name), {std::move(value)}});
}

// Names that differ only in case share one field, so a value added as "accept" joins the existing
// "Accept" entry.
void Header::Add(std::string_view name, std::string value) {
  if (Field* f = find(name)) {
    f->values.push_back(std::move(value));
    return;
  }
  fields_.push_back(Field{CanonicalHeaderKey(name), {std::move(value)}});
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

bool Header::Has(std::string_view name) const { return find(name) != nullptr; }

// ---- Bodies ----------------------------------------------------------------

base::Result<size_t> StringBody::Read(char* buf, size_t n) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap. Once the data is used up k is
  // 0, which readers take as the end of the body.
  size_t k = std::min(n, data_.size() - pos_);
  if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

// limit_ is declared before left_, so it is already clamped to 0 or more when left_ copies it.
// Neither inner nor w is owned, so both must outlive this object.
MaxBytesBody::MaxBytesBody(Body* inner, int64_t limit, ResponseWriter* w)
    : inner_(inner), limit_(std::max<int64_t>(limit, 0)), left_(limit_), w_(w) {}

base::Result<size_t> MaxBytesBody::Read(char* buf, size_t n) {
  // The first failure, from the inner body or from the limit, is kept and returned again without
  // touching the inner body.
  if (err_) return base::Fail(err_);
  if (n == 0) return size_t{0};
  if (inner_ == nullptr) return size_t{0};
  // Reading one byte more than what is left tells whether the body goes on.
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(left_) + 1) {
    // With 3 bytes left and n = 4096, n becomes 4. The comparison above is done unsigned, so
    // adding 1 to the largest int64_t does not overflow.
    n = static_cast<size_t>(left_) + 1;
  }
  auto got = inner_->Read(buf, n);
  if (!got) {
    err_ = got.error();
    return got;
  }
  // A read that fits exactly takes left_ to 0 without an error. The next call then asks for one
  // byte, and a body that ends there gives 0, so a body of exactly the limit passes.
  if (static_cast<int64_t>(*got) <= left_) {
    left_ -= static_cast<int64_t>(*got);
    return got;
  }
  // The read returned left_ + 1 bytes. The extra byte sits in buf but is not counted in the
  // result, so the caller must rely on the returned size.
  size_t kept = static_cast<size_t>(left_);
  left_ = 0;
  err_ = base::Error(std::make_shared<MaxBytesError>(limit_));
  if (w_ != nullptr) w_->header().Set("Connection", "close");
  // The bytes within the limit were delivered; the next read reports the error.
  if (kept > 0) return kept;
  // Reached when the limit had already been used up by earlier reads, so there is nothing to hand
  // over before the error.
  return base::Fail(err_);
}

// Collects chunks until a read returns 0. If a read fails, the bytes gathered so far are dropped
// and only the error is returned.
base::Result<std::string> ReadAll(Body* body) {
  std::string out;
  if (body == nullptr) return out;
  char buf[16384];
  for (;;) {
    auto got = body->Read(buf, sizeof buf);
    if (!got) return base::Fail(got.error());
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

std::string BodyTooLargeError::message() const {
  return "http: body longer than " + std::to_string(limit_) + " bytes";
}

base::Result<std::string> ReadAllLimited(Body* body, size_t limit) {
  std::string out;
  if (body == nullptr) return out;
  char buf[16384];
  for (;;) {
    // Never ask for more than one byte past the limit.
    const size_t room = limit - out.size() + 1;
    // At the top of the loop out holds at most limit bytes. With limit 10 and 10 bytes read, room
    // is 1: a read of 0 accepts the body, while an eleventh byte makes the size 11 and fails
    // below.
    auto got = body->Read(buf, std::min(sizeof buf, room));
    if (!got) return base::Fail(got.error());
    if (*got == 0) return out;
    out.append(buf, *got);
    if (out.size() > limit) {
      return base::Fail(base::Error(std::make_shared<BodyTooLargeError>(limit)));
    }
  }
}

// ---- Request ---------------------------------------------------------------

std::string Request::PathValue(std::string_view name) const {
  // The map's transparent comparator allows the search by string_view without building a string.
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

void Request::SetPathValue(std::string name, std::string value) {
  // Setting a name again overwrites its earlier value.
  path_values[std::move(name)] = std::move(value);
}

// ---- ResponseRecorder ------------------------------------------------------

void ResponseRecorder::WriteHeader(int status) {
  // The first status wins; later calls change neither the status nor the saved header.
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  // The copy freezes what was sent. Handlers may go on changing header_, and trailer() reads the
  // announced fields from there.
  sent_header_ = header_;
}

base::Result<size_t> ResponseRecorder::Write(std::string_view data) {
  // Going through WriteHeader, rather than setting the flag here, also takes the header snapshot.
  // Even an empty write commits status 200.
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
  return data.size();
}

base::Error ResponseRecorder::Flush() {
  // A flush commits the reply as well, so a WriteHeader after it has no effect.
  if (!wrote_header_) WriteHeader(200);
  flushed_ = true;
  return {};
}

// ---- Status texts and the error reply --------------------------------------

std::string_view StatusText(int status) {
  // The views point at string literals, so they stay valid for the whole run of the program.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// ---- Writer capabilities and sentinels -------------------------------------

base::Result<std::unique_ptr<Conn>> ResponseWriter::Hijack() {
  // The default for writers that do not override it, such as ResponseRecorder.
  return base::Fail(ErrNotSupported());
}

base::Error ResponseWriter::Interrupt() { return ErrNotSupported(); }

const base::Error& ErrNotSupported() {
  // The function itself is the template argument, so each sentinel has its own instantiation of
  // Sentinel.
  return base::Sentinel<ErrNotSupported>("feature not supported");
}

const base::Error& ErrHijacked() {
  return base::Sentinel<ErrHijacked>("http: connection has been hijacked");
}

const base::Error& ErrBodyNotAllowed() {
  return base::Sentinel<ErrBodyNotAllowed>(
      "http: request method or response status code does not allow body");
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  // A length set earlier would describe a different body than the text written below. The header
  // changes must all come before WriteHeader.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w) { Error(w, "404 page not found", 404); }

// ---- Dates -----------------------------------------------------------------

namespace {

// The index counts from Sunday = 0, as the weekday computed in FormatHTTPTime does; kLongDays must
// keep the same order.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of a year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0 for
  // March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 2000-02-29 the era is 4 and doe is 146096, which gives day 11016.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. For z = 0 the era is 4, doe 135080, yoe 369, doy 306 and mp 10,
// which is the first of January; adding the year back for January gives 1970.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. Without them doe 1460, the leap
  // day that closes the fourth year, would give year 4 instead of 3.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Nine digits at most keep the value below the int maximum. Signs and spaces are refused, and *out
// is written only on success.
bool ParseUInt(std::string_view s, int* out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Months count from 1, which leaves 0 to mean no match. The comparison is case-sensitive.
int MonthIndex(std::string_view s) {
  for (int i = 0; i < 12; ++i) {
    if (s == kMonths[i]) return i + 1;
  }
  return 0;
}

// "15:04:05"
bool ParseClock(std::string_view s, int* h, int* mi, int* sec) {
  // The length test comes first so that the indexing stays in range. Second 60 is accepted for
  // leap seconds; in ParseHTTPTime's sum, 23:59:60 becomes 00:00:00 of the next day.
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && ParseUInt(s.substr(0, 2), h) &&
         ParseUInt(s.substr(3, 2), mi) && ParseUInt(s.substr(6, 2), sec) && *h < 24 && *mi < 60 &&
         *sec < 61;
}

// A run of spaces counts as one separator, which lets the padded day in "Jan  2" parse as an
// ordinary field. The views point into s and are valid only as long as its text is.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string FormatHTTPTime(base::Clock::time_point t) {
  // Rounds down rather than toward zero, so a fraction of a second before 1970 falls in the second
  // that contains it.
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too: -1 second gives day -1 and rem 86399, that is 23:59:59
  // on 31 December 1969.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  // days % 7 lies between -6 and 6, and adding 11 keeps the sum positive. Day 0 gives 11 % 7 = 4,
  // Thursday; day -1 gives 3, Wednesday.
  int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kDays[weekday], d,
                kMonths[m - 1], static_cast<long long>(y), static_cast<int>(rem / 3600),
                static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return buf;
}

base::Result<base::Clock::time_point> ParseHTTPTime(std::string_view text) {
  auto bad = [&] { return base::Fail("parsing time " + base::Quote(text) + ": unknown format"); };
  // The number of fields and the comma after the weekday choose the form: six fields, four fields,
  // or five without a comma test.
  std::vector<std::string_view> f = Fields(text);
  int year = 0, month = 0, day = 0, h = 0, mi = 0, sec = 0;
  auto weekday_ok = [](std::string_view w, bool long_form) {
    for (int i = 0; i < 7; ++i) {
      if (w == (long_form ? kLongDays[i] : kDays[i])) return true;
    }
    return false;
  };
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',') {
    // Mon, 02 Jan 2006 15:04:05 GMT
    month = MonthIndex(f[2]);
    if (!weekday_ok(f[0].substr(0, 3), false) || f[1].size() != 2 || !ParseUInt(f[1], &day) ||
        month == 0 || f[3].size() != 4 || !ParseUInt(f[3], &year) ||
        !ParseClock(f[4], &h, &mi, &sec) || f[5] != "GMT") {
      return bad();
    }
  } else if (f.size() == 4 && f[0].size() > 1 && f[0].back() == ',') {
    // Monday, 02-Jan-06 15:04:05 GMT
    std::string_view date = f[1];
    // The date length is tested before its characters are indexed; "02-Jan-06" has nine.
    if (!weekday_ok(f[0].substr(0, f[0].size() - 1), true) || date.size() != 9 || date[2] != '-' ||
        date[6] != '-' || !ParseUInt(date.substr(0, 2), &day) ||
        (month = MonthIndex(date.substr(3, 3))) == 0 || !ParseUInt(date.substr(7, 2), &year) ||
        !ParseClock(f[2], &h, &mi, &sec) || f[3] != "GMT") {
      return bad();
    }
    // Two-digit years turn at 69: 68 becomes 2068 and 69 becomes 1969.
    year += year < 69 ? 2000 : 1900;
  } else if (f.size() == 5) {
    // Mon Jan  2 15:04:05 2006
    month = MonthIndex(f[1]);
    // This form may carry a one-digit day, since Fields has already swallowed the padding space.
    if (!weekday_ok(f[0], false) || month == 0 || f[2].size() > 2 || !ParseUInt(f[2], &day) ||
        !ParseClock(f[3], &h, &mi, &sec) || f[4].size() != 4 || !ParseUInt(f[4], &year)) {
      return bad();
    }
  } else {
    return bad();
  }
  if (day < 1 || day > 31) return bad();
  // Each branch above has refused month 0, so the month is within 1 to 12 here.
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec;
  return base::Clock::time_point(std::chrono::seconds(secs));
}

// ---- Paths and redirects ---------------------------------------------------

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." can no longer back up
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  // Each round consumes one slash or one element. The output never ends in a slash except for the
  // root itself; a separator is written only when another element follows.
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in the condition above is in range, because a single dot at the end
      // already took the previous branch.
      r += 2;
      if (out.size() > dotdot) {
        // Removes the last element and then the slash before it: "/a/b" becomes "/a", while "/a"
        // stops at the root slash that dotdot protects.
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        // A relative path keeps a ".." that has nothing to cancel, and dotdot moves behind it so
        // that a later ".." cannot remove it: "../a/.." cleans to "..". In a rooted path such a
        // ".." is simply dropped.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The root slash already separates the first element of a rooted path, so no second one is
      // added.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // A relative path can cancel out completely, as "a/.." does.
  if (out.empty()) return ".";
  return out;
}

namespace {

bool HasSchemeOrHost(std::string_view url) {
  if (url.starts_with("//")) return true;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    // The first byte that cannot belong to a scheme decides. "mailto:x" stops at the colon and has
    // a scheme; "a/b:c" stops at the slash and does not.
    return c == ':' && i > 0;
  }
  return false;
}

std::string HexEscapeNonASCII(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that the test and the table index work for values from 0x80
  // up. The UTF-8 bytes C3 A9 become "%C3%A9", while an existing '%' is left alone and so is not
  // escaped twice.
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Each input byte is looked at once, so the ampersands of the inserted entities are not escaped
// again.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url_in, int status) {
  std::string url(url_in);
  if (!HasSchemeOrHost(url)) {
    std::string old = r.path.empty() ? "/" : r.path;
    if (url.empty() || url[0] != '/') {
      // Replaces the last element of the request path: "/a/b" with url "c" gives "/a/c". With no
      // slash in the path, npos + 1 wraps to 0 and the prefix is empty.
      url = old.substr(0, old.rfind('/') + 1) + url;
    }
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      // The query is set aside so that slashes and dots in it, as in "?next=/a//b", are not
      // cleaned as part of the path.
      query = url.substr(q);
      url.resize(q);
    }
    // CleanPath drops a final slash, so it is remembered here and put back below, except for "/"
    // itself, which still ends in one.
    bool trailing = url.ends_with('/');
    url = CleanPath(url);
    if (trailing && !url.ends_with('/')) url += '/';
    url += query;
  }
  Header& h = w.header();
  // Must be read before Content-Type is set below, since it also decides later whether the link
  // body is written.
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  // HEAD gets the same Content-Type as GET but no body. A handler that chose its own type is left
  // to write its own body.
  if (!had_type && r.method == "GET") {
    std::string body = "<a href=\"" + HTMLEscape(url) + "\">";
    body += StatusText(status);
    body += "</a>.\n\n";
    (void)w.Write(body);
  }
}

namespace {

// Fields that cannot travel as trailers: framing, routing, authentication
// and the announcement itself.
bool TrailerAllowed(std::string_view name) {
  static constexpr std::string_view kBanned[] = {
      "Authorization", "Cache-Control", "Connection",        "Content-Encoding",
      "Content-Length", "Content-Range", "Content-Type",     "Expect",
      "Host",          "Keep-Alive",    "Max-Forwards",      "Pragma",
      "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection", "Range",
      "Set-Cookie",    "Te",            "Trailer",           "Transfer-Encoding",
      "Upgrade",       "Www-Authenticate"};
  // The comparison is exact, so name must already be canonical; that is why the list spells "Te"
  // and "Www-Authenticate" this way.
  for (std::string_view b : kBanned)
    if (name == b) return false;
  return true;
}

}  // namespace

std::vector<std::string> AnnouncedTrailers(const Header& h) {
  std::vector<std::string> names;
  for (const std::string& value : h.Values("Trailer")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      // Without a comma the count is npos and substr takes the whole rest; the next line then
      // empties rest, which ends the loop.
      std::string_view part = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Names are made canonical before the ban list and the duplicate check, since both compare
      // exactly. "Foo, content-length, , foo" yields just "Foo".
      std::string name = CanonicalHeaderKey(base::TrimSpace(part));
      if (name.empty() || !TrailerAllowed(name)) continue;
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

Header TrailerFields(const Header& announced, const Header& live) {
  Header out;
  for (const std::string& name : AnnouncedTrailers(announced)) {
    // Add keeps several values of one field in order, and an announced field that live does not
    // hold adds nothing.
    for (const std::string& v : live.Values(name)) out.Add(name, v);
  }
  return out;
}

}  // namespace tolv::web

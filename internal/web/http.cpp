#include "internal/web/http.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tolv::web {
namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

// ---- Header ----------------------------------------------------------------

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

std::string Header::Get(std::string_view name) const {
  const Field* f = find(name);
  return f && !f->values.empty() ? f->values.front() : std::string();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  const Field* f = find(name);
  return f ? f->values : std::vector<std::string>{};
}

void Header::Set(std::string_view name, std::string value) {
  if (Field* f = find(name)) {
    f->values.assign(1, std::move(value));
    return;
  }
  fields_.push_back(Field{CanonicalHeaderKey(name), {std::move(value)}});
}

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
  size_t k = std::min(n, data_.size() - pos_);
  if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

MaxBytesBody::MaxBytesBody(Body* inner, int64_t limit, ResponseWriter* w)
    : inner_(inner), limit_(std::max<int64_t>(limit, 0)), left_(limit_), w_(w) {}

base::Result<size_t> MaxBytesBody::Read(char* buf, size_t n) {
  if (err_) return base::Fail(err_);
  if (n == 0) return size_t{0};
  if (inner_ == nullptr) return size_t{0};
  // Reading one byte more than what is left tells whether the body goes on.
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(left_) + 1) {
    n = static_cast<size_t>(left_) + 1;
  }
  auto got = inner_->Read(buf, n);
  if (!got) {
    err_ = got.error();
    return got;
  }
  if (static_cast<int64_t>(*got) <= left_) {
    left_ -= static_cast<int64_t>(*got);
    return got;
  }
  size_t kept = static_cast<size_t>(left_);
  left_ = 0;
  err_ = base::Error(std::make_shared<MaxBytesError>(limit_));
  if (w_ != nullptr) w_->header().Set("Connection", "close");
  // The bytes within the limit were delivered; the next read reports the error.
  if (kept > 0) return kept;
  return base::Fail(err_);
}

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

// ---- Request ---------------------------------------------------------------

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

void Request::SetPathValue(std::string name, std::string value) {
  path_values[std::move(name)] = std::move(value);
}

// ---- ResponseRecorder ------------------------------------------------------

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  sent_header_ = header_;
}

base::Result<size_t> ResponseRecorder::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
  return data.size();
}

base::Error ResponseRecorder::Flush() {
  if (!wrote_header_) WriteHeader(200);
  flushed_ = true;
  return {};
}

// ---- Status texts and the error reply --------------------------------------

std::string_view StatusText(int status) {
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

void Error(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

}  // namespace tolv::web

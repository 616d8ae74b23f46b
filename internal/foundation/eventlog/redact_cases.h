// The redaction cases shared by the host's tests and the guest service log
// runner's, which must give the same results with Python's engine.
#pragma once

#include <string>

namespace tolv::eventlog::testing {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

inline const Case kRedactCases[] = {
    // Plain text passes unchanged.
    {"plain", "service starting", "service starting"},
    {"empty", "", ""},
    // Terminal control sequences.
    {"terminal colours", "\x1b[1;31mfailed\x1b[0m now", "failed now"},
    {"terminal cursor", "a\x1b[2Kb\x1b[?25lc", "abc"},
    // Credential header lines keep their head.
    {"authorization header", "Authorization: Bearer abc.def.ghi", "Authorization: [redacted]"},
    {"cookie line in the middle", "GET x\n  Cookie = a=b; c=d\nnext",
     "GET x\n  Cookie = [redacted]\nnext"},
    {"set-cookie any case", "SET-COOKIE: id=1", "SET-COOKIE: [redacted]"},
    // Key and certificate blocks.
    {"private key block",
     "key -----BEGIN RSA PRIVATE KEY-----\nMIIEow\nAAAA\n-----END RSA PRIVATE KEY----- done",
     "key [redacted key] done"},
    {"certificate block", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\nafter",
     "[redacted key]\nafter"},
    {"key block without end marker", "x -----begin private key-----\nabc\ndef\n",
     "x [redacted key]"},
    {"two key blocks",
     "-----BEGIN PRIVATE KEY-----\na\n-----END PRIVATE KEY----- mid "
     "-----BEGIN EC PRIVATE KEY-----\nb\n-----END EC PRIVATE KEY-----",
     "[redacted key] mid [redacted key]"},
    // URLs.
    {"url", "fetch https://user:pw@example.com/a?b=c failed", "fetch [url] failed"},
    {"url in angle brackets", "see <git+ssh://repo/x>", "see <[url]>"},
    {"url in quotes", "'http://a/b' and \"ftp://c\"", "'[url]' and \"[url]\""},
    // Authorization values.
    {"bearer", "sent Bearer abc-123_x/y= ok", "sent [redacted authorization] ok"},
    {"basic any case", "basic dXNlcjpwYXNz", "[redacted authorization]"},
    {"bearer after an authorization header inside a line",
     "curl -H Authorization: Bearer abc.def-ghi ok", "curl -H Authorization: Bearer [redacted] ok"},
    {"bearer in a json header map", R"({"Authorization": "Bearer abc"})",
     R"({"Authorization": "Bearer [redacted]"})"},
    {"basic after proxy-authorization", "sent proxy-authorization=basic dXNlcjpwYXNz, done",
     "sent proxy-authorization=basic [redacted], done"},
    {"token scheme after authorization", "then authorization: token ghx123 sent",
     "then authorization: token [redacted] sent"},
    {"authorization without a scheme", "x authorization=abc;", "x authorization=[redacted];"},
    // Secret assignments.
    {"password with comma", "password=hunter2, user=bob", "password=[redacted], user=bob"},
    {"json token quoted", R"({"token": "abc def"})", R"({"token": [redacted]})"},
    {"single-quoted api key", "api_key='x y';", "api_key=[redacted];"},
    {"hyphenated access token", "access-token: abc}", "access-token: [redacted]}"},
    {"spaced client secret", "CLIENT_SECRET = s3cr3t end", "CLIENT_SECRET = [redacted] end"},
    {"key word inside a word", "mytoken=abc", "mytoken=[redacted]"},
    {"subscription url", "subscription_url=https://sub.example/x", "subscription_url=[redacted]"},
    {"unterminated quote", "pwd=\"abc def", "pwd=[redacted] def"},
    // Token forms.
    {"secret key", "key sk-abcdefgh123 end", "key [redacted token] end"},
    {"short secret key stays", "sk-short", "sk-short"},
    {"github token", "ghp_abcdefghijkl0 and gho_abcdefghijklm",
     "[redacted token] and [redacted token]"},
    {"short github token stays", "ghp_abc", "ghp_abc"},
    {"github fine-grained token", "github_pat_11ABC_xyz", "[redacted token]"},
    {"json web token", "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-nature_x.",
     "jwt [redacted token]."},
    {"aws access key id", "key AKIAIOSFODNN7EXAMPLE used", "key [redacted token] used"},
    {"aws temporary access key id", "(ASIAY34FZKBOKMUTVV7A)", "([redacted token])"},
    {"aws-like id too short stays", "AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL"},
    {"aws-like id in lower case stays", "akiaiosfodnn7example", "akiaiosfodnn7example"},
    {"live secret key", "key sk_live_4eC39HqLyjWDarjtT1zdp7dc set", "key [redacted token] set"},
    {"restricted live key", "rk_live_51Habcdefgh", "[redacted token]"},
    {"test secret key", "sk_test_abcdefgh12.", "[redacted token]."},
    {"publishable-style key stays", "pk_live_abcdefgh12", "pk_live_abcdefgh12"},
    // Identifiers.
    {"hex id", "id 0123456789abcdef01234567 ok", "id [redacted id] ok"},
    {"23 hex digits stay", "0123456789abcdef0123456", "0123456789abcdef0123456"},
    {"uuid", "run 123e4567-E89B-12d3-a456-426614174000 done", "run [redacted id] done"},
    {"token in groups of eight",
     "token 0123abcd-4567ef01-89abcdef-01234567-89abcdef-fedcba98-76543210-0a1b2c3d sent",
     "token [redacted id] sent"},
    {"token in groups of four",
     "<c0ff-ee00-1234-5678-9abc-def0-1357-9bdf-2468-ace0-1111-2222-3333-4444-5555-6666>",
     "<[redacted id]>"},
    {"dashed hex under 32 digits stays", "build 2026-12-17 dead-beef-cafe-f00d",
     "build 2026-12-17 dead-beef-cafe-f00d"},
    {"long hex run then a group", "0123456789abcdef01234567-89abcdef", "[redacted id]"},
    // Paths.
    {"backtick drive path", "open `C:\\Users\\bob\\a b.txt` failed", "open `[home path]` failed"},
    {"backtick unix path", "in `/srv/data` now", "in `[home path]` now"},
    {"backtick unc path", "`\\\\server\\share`", "`[home path]`"},
    {"drive path", "at C:\\Users\\bob\\x.txt: denied", "at [home path]: denied"},
    {"drive path forward slashes", "d:/work/file\nnext", "[home path]\nnext"},
    {"unix home path to end of line", "cannot read /home/alice/.ssh/id_rsa now",
     "cannot read [home path]"},
    {"unix path in quotes", "open \"/tmp/x y\" failed", "open \"[home path]\" failed"},
    {"other unix root stays", "/srv/x", "/srv/x"},
    // E-mail addresses.
    {"email", "mail bob.smith+x@example.co.uk now", "mail [email] now"},
    // IPv6.
    {"bracketed ipv6 with port", "dial [2001:db8::1]:443 refused", "dial [ip] refused"},
    {"bracketed ipv6 with zone", "x=[fe80::1%eth0]", "x=[ip]"},
    {"bare ipv6 with zone", "fe80::1%eth0 up", "[ip] up"},
    {"loopback ipv6", "addr ::1", "addr [ip]"},
    {"full ipv6", "2001:0db8:0000:0000:0000:ff00:0042:8329", "[ip]"},
    {"ipv6 with ipv4 tail", "from ::ffff:192.0.2.1 ok", "from [ip] ok"},
    {"clock time is no address", "at 10:30:00", "at 10:30:00"},
    // IPv4.
    {"ipv4 with port", "dial 10.0.0.1:8080 refused", "dial [ip] refused"},
    {"ipv4", "peer 192.168.1.20", "peer [ip]"},
    {"port after masked address", "[ip]:80", "[ip]"},
    // Host names.
    {"host with port", "connect to api.example.com:443 failed", "connect to [host] failed"},
    {"file name", "file config.yaml missing", "file [host] missing"},
    {"host with final dot", "resolve example.org. failed", "resolve [host] failed"},
    {"punycode host", "xn--bcher-kva.example", "[host]"},
    {"version numbers stay", "version 1.2.3", "version 1.2.3"},
    {"public operation after call", "call network.check", "call network.check"},
    {"public operation after then", "then proxy.route", "then proxy.route"},
    {"public operation after recovery", "recovery=settings.probe", "recovery=settings.probe"},
    {"other operation after call", "call foo.bar", "call [host]"},
    {"locale", "Locale=en_US.UTF-8", "Locale=en_US.UTF-8"},
    {"c locale", "LANG=C.UTF-8 LC_ALL=zh_CN.UTF-8", "LANG=C.UTF-8 LC_ALL=zh_CN.UTF-8"},
    {"locale in parentheses", "locale (de_DE.UTF-8)", "locale (de_DE.UTF-8)"},
    {"other locale form", "LANG=en_US.ISO-8859", "LANG=[host]"},
    {"known files", "writing vuvu.yaml and setup.sh", "writing vuvu.yaml and setup.sh"},
    {"known entry file", "reading main.cpp", "reading main.cpp"},
    {"unknown file after writing", "writing secrets.txt", "writing [host]"},
    {"known then unknown file", "opening setup.sh and notes.md", "opening setup.sh and [host]"},
    {"panic in entry file", "panic at main.cpp:42", "panic at main.cpp:42"},
    {"panic elsewhere", "panic at other.cpp:42", "panic at [host]"},
    {"prefix matched with case", "Call network.check", "Call [host]"},
    // Broken UTF-8 comes back valid.
    {"broken utf-8", "bad \xff\xfe byte \xc3", "bad \xEF\xBF\xBD byte \xEF\xBF\xBD"},
    {"broken utf-8 inside a value", "token=a\xffz next", "token=[redacted] next"},
    {"valid utf-8 kept", "caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},
};

}  // namespace tolv::eventlog::testing

// The guest's graphical side on the real guest that `tolv serve` boots: the
// shared clipboard, the display stream of the browser's desktop, the sound
// server's output, the guest browser driven through its routes, and the
// desktop of an account bound to a node. Each test drives the service as
// the page does (routes and WebSockets, with the page's session) and looks
// at the result inside the guest over the guest link. Waits are for events
// with generous bounds; nothing here measures speed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/des.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/imaging/imaging.h"
#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/real_guest_service.h"
#include "tests/fixtures/service_jobs.h"
#include "tests/fixtures/websocket_frames.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/ssh/openssh.h"

namespace tolv::rgdesktop {
namespace {

using namespace std::chrono_literals;
using e2e::ClientFrame;
using e2e::ReadFrame;
using nlohmann::json;
using realguest::Ran;
using realguest::ServiceGuest;
using realguest::SharedGuestTest;

constexpr uint8_t kCloseOpcode = 8;

std::string Base64(std::string_view bytes) { return base::Base64Encode(bytes, base::Base64Alphabet::Std); }
std::string Unbase64(std::string_view text) {
  auto bytes = base::Base64Decode(base::TrimSpace(text), base::Base64Alphabet::Std);
  return bytes ? *bytes : std::string();
}

// The CRC-32 of PNG chunks (the zlib polynomial).
uint32_t Crc32(std::string_view bytes) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string BigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string PngChunk(const std::string& type, const std::string& data) {
  return BigEndian32(static_cast<uint32_t>(data.size())) + type + data + BigEndian32(Crc32(type + data));
}

// The chunk types of a PNG, in their order; empty when it is not one.
std::vector<std::string> PngChunkTypes(const std::string& png) {
  std::vector<std::string> types;
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return types;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t n = static_cast<uint8_t>(png[at]) << 24 | static_cast<uint8_t>(png[at + 1]) << 16 |
                       static_cast<uint8_t>(png[at + 2]) << 8 | static_cast<uint8_t>(png[at + 3]);
    types.push_back(png.substr(at + 4, 4));
    at += 12 + n;
  }
  return types;
}

// A small picture, as a camera or a screenshot tool leaves it: the pixels
// and text, time and Exif chunks (a place and an author) before its end.
std::string PictureWithMetadata(uint32_t width, uint32_t height) {
  imaging::Image image{width, height, {}};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      image.rgba.insert(image.rgba.end(), {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 5), 0x80, 0xff});
    }
  }
  auto encoded = imaging::EncodePNG(image);
  if (!encoded) return {};
  std::string png(encoded->begin(), encoded->end());
  const size_t iend = png.size() - 12;
  const std::string exif = std::string("MM\0*\0\0\0\x08", 8) + "GPS 48.8584N 2.2945E Author Ada";
  png.insert(iend, PngChunk("tEXt", std::string("Author\0Ada Lovelace", 19)) +
                       PngChunk("tEXt", std::string("Location\0" "48.8584,2.2945", 23)) +
                       PngChunk("tIME", std::string("\x07\xe8\x05\x11\x0c\x22\x38", 7)) + PngChunk("eXIf", exif));
  return png;
}

bool HasMetadataChunk(const std::vector<std::string>& types) {
  for (const std::string& t : types) {
    if (t == "tEXt" || t == "zTXt" || t == "iTXt" || t == "tIME" || t == "eXIf") return true;
  }
  return false;
}

class RealGuestDesktopTest : public SharedGuestTest {
 protected:
  // The page's session, for the WebSocket handshakes.
  const std::string& cookie() const { return g_->cookie(); }

  // A command in the guest as root, through the work user's sudo.
  Ran AsRoot(const std::string& script, const std::optional<std::string>& input = std::nullopt,
             std::chrono::seconds limit = 120s) {
    return g_->InGuest("sudo -n bash -c " + base::ShellQuote(script), input, limit);
  }

  // The status of the WebSocket handshake of GET path; the refusal's text
  // in *why.
  int OpenSocket(web::testing::RawClient& ws, const std::string& path, std::string* why = nullptr) {
    auto head = ws.RoundTrip("GET " + path + " HTTP/1.1\r\nHost: " + g_->serve().host() + "\r\nOrigin: " +
                                 g_->origin() + "\r\nCookie: " + cookie() +
                                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    // An upgrade's reply ends at its head; a refusal's body says why.
    if (why && head) *why = head->body;
    return head ? head->status : 0;
  }
  int port() const { return g_->serve().control().port; }
  // The browser account: the profile's, the base image's without one.
  std::string BrowserUser() const {
    const json profile = json::parse(realguest::ReadText(g_->config_dir() + "/guest-profile.json"), nullptr, false);
    return profile.is_object() ? profile.value("browser_username", "tolv-browser") : "tolv-browser";
  }

};

// ---------------------------------------------------------------------------
// The shared clipboard: the page's channel and the guest browser's display.

// A GTK program in the guest that reads or sets the CLIPBOARD of a display
// as an account, as a person's application in the guest would.
constexpr char kClipboardProgram[] = R"PY(
import base64, select, sys, time
mode = sys.argv[1]
if mode == "set-png":
    # A picture offered as its own bytes, as a screenshot tool offers it:
    # the X selection owned directly, image/png served unchanged.
    from Xlib import X, Xatom, display
    from Xlib.protocol import event
    data = base64.b64decode(sys.stdin.read())
    d = display.Display()
    w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    clipboard, targets, png = (d.intern_atom(n) for n in ("CLIPBOARD", "TARGETS", "image/png"))
    w.set_selection_owner(clipboard, X.CurrentTime)
    d.flush()
    sys.stdout.write("serving\n")
    sys.stdout.flush()
    end = time.time() + int(sys.argv[2])
    while time.time() < end:
        if not d.pending_events():
            select.select([d.fileno()], [], [], 1)
            continue
        e = d.next_event()
        if e.type == X.SelectionClear:
            break
        if e.type != X.SelectionRequest:
            continue
        prop = e.property
        if e.target == targets:
            e.requestor.change_property(prop, Xatom.ATOM, 32, [targets, png])
        elif e.target == png:
            e.requestor.change_property(prop, png, 8, data)
        else:
            prop = X.NONE
        e.requestor.send_event(event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                                     target=e.target, property=prop))
        d.flush()
    sys.exit(0)
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk
board = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
if mode == "text":
    text = board.wait_for_text()
    sys.stdout.write(base64.b64encode((text or "").encode()).decode())
elif mode == "png":
    data = board.wait_for_contents(Gdk.Atom.intern("image/png", False))
    sys.stdout.write(base64.b64encode(data.get_data() if data else b"").decode())
elif mode == "set-text":
    board.set_text(base64.b64decode(sys.stdin.read()).decode(), -1)
    # Serve the copy for the given time; the test ends the program before.
    GLib.timeout_add_seconds(int(sys.argv[2]), Gtk.main_quit)
    sys.stdout.write("serving\n")
    sys.stdout.flush()
    Gtk.main()
)PY";

constexpr char kClipboardProgramPath[] = "/run/rg-desktop-clipboard.py";

class RealGuestDesktopClipboard : public RealGuestDesktopTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RealGuestDesktopTest::SetUp());
    if (IsSkipped()) return;
    Ran put = AsRoot(std::string("install -m 0644 /dev/stdin ") + kClipboardProgramPath, kClipboardProgram);
    ASSERT_EQ(put.code, 0) << put.out;
    // The browser's display, served for the browser account, with its own X
    // authority.
    Ran display = AsRoot("test -S /tmp/.X11-unix/X77 && test -s /run/browser-display/Xauthority && echo ok");
    ASSERT_EQ(base::TrimSpace(display.out), "ok") << "the browser display :77 runs: " << display.out;
  }
  void TearDown() override {
    if (g_) {
      (void)AsRoot(std::string("pkill -f '[r]g-desktop-clipboard.py'; rm -f ") + kClipboardProgramPath +
                   " /run/rg-desktop-clipboard.in /run/rg-desktop-clipboard.out");
    }
  }

  // The program as the browser account on :77 with the display's authority.
  std::string OnBrowserDisplay(const std::string& args) {
    // The browser account: the profile's, the base image's without one.
    nlohmann::json profile =
        nlohmann::json::parse(realguest::ReadText(g_->config_dir() + "/guest-profile.json"), nullptr, false);
    const std::string browser = profile.is_object() ? profile.value("browser_username", "tolv-browser") : "tolv-browser";
    return "runuser -u " + browser + " -- env DISPLAY=:77 XAUTHORITY=/run/browser-display/Xauthority "
           "NO_AT_BRIDGE=1 timeout 20 python3 " + kClipboardProgramPath + " " + args;
  }
  // The display's clipboard as text or as PNG bytes (base64 decoded).
  std::string Read(const std::string& mode) {
    Ran r = AsRoot("cd / && " + OnBrowserDisplay(mode) + " 2>/dev/null");
    return r.code == 0 ? Unbase64(r.out) : std::string();
  }
  // Sets the display's clipboard in the background, served for a minute.
  void Copy(const std::string& mode, const std::string& bytes) {
    Ran s = AsRoot("cd / && printf '%s' \"$(cat)\" > /run/rg-desktop-clipboard.in && (" + OnBrowserDisplay(mode + " 60") +
                   " </run/rg-desktop-clipboard.in >/run/rg-desktop-clipboard.out 2>&1 &); "
                   "for i in $(seq 150); do grep -q serving /run/rg-desktop-clipboard.out && exit 0; sleep 0.1; done; "
                   "cat /run/rg-desktop-clipboard.out; exit 1",
                   Base64(bytes));
    ASSERT_EQ(s.code, 0) << s.out;
  }

  static json Next(web::testing::RawClient& ws) {
    for (;;) {
      auto f = ReadFrame(ws);
      if (!f || f->opcode == kCloseOpcode) return json();
      if (f->opcode == e2e::kTextOpcode) return json::parse(f->payload, nullptr, false);
    }
  }
  static json NextWith(web::testing::RawClient& ws, const std::string& key) {
    for (;;) {
      json m = Next(ws);
      if (m.is_null() || (m.is_object() && m.contains(key))) return m;
    }
  }
  static bool Say(web::testing::RawClient& ws, const json& message) {
    return ws.Send(ClientFrame(e2e::kTextOpcode, message.dump()));
  }
};

TEST_F(RealGuestDesktopClipboard, TextAndAPictureCrossBothWaysAndThePictureLosesItsMetadata) {
  web::testing::RawClient ws(port(), 90);
  ASSERT_EQ(OpenSocket(ws, "/api/clipboard"), 101);
  json hello = NextWith(ws, "hello");
  ASSERT_TRUE(hello.is_object()) << "no hello from the guest's bridge";
  EXPECT_EQ(hello["hello"]["os"], "linux");
  EXPECT_EQ(hello["hello"]["available"], true) << hello.dump() << ": the browser display is served";

  // Page to guest: a text reaches the browser's display.
  ASSERT_TRUE(Say(ws, {{"text", "from the page 剪贴板"}, {"serial", 1}}));
  EXPECT_EQ(NextWith(ws, "ack"), json({{"ack", 1}}));
  std::string last;
  EXPECT_TRUE(e2e::Eventually([&] { return (last = Read("text")) == "from the page 剪贴板"; }, 30s)) << last;

  // Page to guest: a picture with place, author and time arrives as a PNG
  // of the same size without any of them.
  const std::string picture = PictureWithMetadata(24, 16);
  ASSERT_TRUE(HasMetadataChunk(PngChunkTypes(picture)));
  ASSERT_TRUE(Say(ws, {{"png", Base64(picture)}, {"serial", 2}}));
  EXPECT_EQ(NextWith(ws, "ack"), json({{"ack", 2}}));
  std::string pasted;
  EXPECT_TRUE(e2e::Eventually([&] { return !(pasted = Read("png")).empty(); }, 30s));
  const auto pasted_types = PngChunkTypes(pasted);
  ASSERT_FALSE(pasted_types.empty()) << "a PNG in the guest";
  EXPECT_FALSE(HasMetadataChunk(pasted_types)) << base::JoinStrings(pasted_types, ",");
  auto header = imaging::DecodeHeader(std::span(reinterpret_cast<const uint8_t*>(pasted.data()), pasted.size()));
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->width, 24u);
  EXPECT_EQ(header->height, 16u);
  EXPECT_EQ(pasted.find("Lovelace"), std::string::npos);
  EXPECT_EQ(pasted.find("48.8584"), std::string::npos);

  // Guest to page: a text copied in the browser's display.
  ASSERT_NO_FATAL_FAILURE(Copy("set-text", "copied in the guest browser"));
  EXPECT_EQ(NextWith(ws, "text"), json({{"text", "copied in the guest browser"}}));

  // Guest to page: a picture copied there reaches the page as a PNG
  // without metadata.
  ASSERT_NO_FATAL_FAILURE(Copy("set-png", PictureWithMetadata(12, 10)));
  json got = NextWith(ws, "png");
  ASSERT_TRUE(got.is_object() && got["png"].is_string()) << got.dump();
  const std::string from_guest = Unbase64(got["png"].get<std::string>());
  const auto types = PngChunkTypes(from_guest);
  ASSERT_FALSE(types.empty());
  EXPECT_FALSE(HasMetadataChunk(types)) << base::JoinStrings(types, ",");
  auto size = imaging::DecodeHeader(std::span(reinterpret_cast<const uint8_t*>(from_guest.data()), from_guest.size()));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 12u);
  EXPECT_EQ(size->height, 10u);
}

// ---------------------------------------------------------------------------
// The display stream: GET /api/vnc carries the browser display's VNC
// connection; the test is the page's VNC client.

// Reads over the stream until n bytes are buffered (RFB messages may be
// split over frames or share one).
class StreamReader {
 public:
  explicit StreamReader(web::testing::RawClient& ws) : ws_(ws) {}
  std::optional<std::string> Take(size_t n) {
    while (buf_.size() < n) {
      auto f = ReadFrame(ws_);
      if (!f || f->opcode == kCloseOpcode) return std::nullopt;
      if (f->opcode == e2e::kBinaryOpcode) buf_ += f->payload;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  size_t bytes_read() const { return buf_.size(); }

 private:
  web::testing::RawClient& ws_;
  std::string buf_;
};

uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}
uint32_t U32(std::string_view b, size_t at) { return static_cast<uint32_t>(U16(b, at)) << 16 | U16(b, at + 2); }

// The VNC authentication answer: the challenge encrypted with DES under the
// password (8 bytes at most, each byte's bits reversed, as VNC does).
std::string VncAuthResponse(const std::string& password, const std::string& challenge) {
  DES_cblock key{};
  for (size_t i = 0; i < 8 && i < password.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(password[i]), r = 0;
    for (int k = 0; k < 8; ++k) r |= ((b >> k) & 1) << (7 - k);
    key[i] = r;
  }
  // Single DES is what the protocol fixes; OpenSSL keeps it as a
  // deprecated interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  std::string out(16, '\0');
  for (int half = 0; half < 2; ++half) {
    DES_cblock in, enc;
    std::memcpy(in, challenge.data() + 8 * half, 8);
    DES_ecb_encrypt(&in, &enc, &schedule, DES_ENCRYPT);
    std::memcpy(out.data() + 8 * half, enc, 8);
  }
#pragma GCC diagnostic pop
  return out;
}

class RealGuestDesktopDisplay : public RealGuestDesktopTest {
 protected:
  // The browser display's VNC password as the guest keeps it for the work
  // user (the page reads it from the service's guest credentials).
  std::string BrowserPassword() {
    Ran r = g_->InGuest("cat \"$HOME/.config/workbench/browser-password\"");
    return r.code == 0 ? std::string(base::TrimSpace(r.out)) : std::string();
  }
};

TEST_F(RealGuestDesktopDisplay, TheStreamDeliversFramesOfTheBrowserDesktop) {
  // A viewer comes and goes: once nobody watches, the browser window is
  // minimised (no visible Chromium window on :77).
  std::string refused;
  {
    web::testing::RawClient first(port(), 90);
    ASSERT_EQ(OpenSocket(first, "/api/vnc", &refused), 101) << refused;
  }
  const std::string visible =
      "runuser -u " + BrowserUser() + " -- env DISPLAY=:77 XAUTHORITY=/run/browser-display/Xauthority "
      "xdotool search --onlyvisible --class chromium 2>/dev/null | wc -l";
  std::string shown;
  EXPECT_TRUE(e2e::Eventually([&] { return (shown = base::TrimSpace(AsRoot(visible).out)) == "0"; }, 60s))
      << shown << " visible browser windows after the viewer left";
  // The next viewer is served at its first connection: showing the window
  // again fits the service's bound on the slow guest.
  auto client = std::make_unique<web::testing::RawClient>(port(), 90);
  const int status = OpenSocket(*client, "/api/vnc", &refused);
  ASSERT_EQ(status, 101) << refused;
  EXPECT_NE(base::TrimSpace(AsRoot(visible).out), "0") << "the browser window is shown again";
  const std::string password = BrowserPassword();
  ASSERT_EQ(password.size(), 8u) << "the guest keeps the browser display's password";
  web::testing::RawClient& ws = *client;
  StreamReader in(ws);
  auto version = in.Take(12);
  ASSERT_TRUE(version);
  ASSERT_EQ(version->substr(0, 9), "RFB 003.0") << *version;
  ASSERT_TRUE(ws.Send(ClientFrame(e2e::kBinaryOpcode, "RFB 003.008\n")));
  auto count = in.Take(1);
  ASSERT_TRUE(count);
  ASSERT_GT(static_cast<uint8_t>((*count)[0]), 0) << "the server offers a security type";
  auto types = in.Take(static_cast<uint8_t>((*count)[0]));
  ASSERT_TRUE(types);
  ASSERT_NE(types->find('\x02'), std::string::npos) << "VNC authentication is offered";
  EXPECT_EQ(types->find('\x01'), std::string::npos) << "the display is never open without a password";
  ASSERT_TRUE(ws.Send(ClientFrame(e2e::kBinaryOpcode, std::string(1, '\x02'))));
  auto challenge = in.Take(16);
  ASSERT_TRUE(challenge);
  ASSERT_TRUE(ws.Send(ClientFrame(e2e::kBinaryOpcode, VncAuthResponse(password, *challenge))));
  auto result = in.Take(4);
  ASSERT_TRUE(result);
  ASSERT_EQ(*result, std::string(4, '\0')) << "the password is accepted";
  ASSERT_TRUE(ws.Send(ClientFrame(e2e::kBinaryOpcode, std::string(1, '\x01'))));  // shared
  auto init = in.Take(24);
  ASSERT_TRUE(init);
  const uint16_t width = U16(*init, 0), height = U16(*init, 2);
  EXPECT_GT(width, 0);
  EXPECT_GT(height, 0);
  const uint8_t bpp = static_cast<uint8_t>((*init)[4]);
  ASSERT_TRUE(bpp == 8 || bpp == 16 || bpp == 32) << int(bpp);
  auto name = in.Take(U32(*init, 20));
  ASSERT_TRUE(name);

  // Raw encoding only; three whole updates of a corner of the desktop.
  std::string encodings = std::string("\x02\x00\x00\x01", 4) + std::string(4, '\0');
  ASSERT_TRUE(ws.Send(ClientFrame(e2e::kBinaryOpcode, encodings)));
  const uint16_t w = std::min<uint16_t>(width, 64), h = std::min<uint16_t>(height, 48);
  for (int frame = 0; frame < 3; ++frame) {
    std::string request = std::string("\x03\x00", 2) + std::string(4, '\0');
    request += static_cast<char>(w >> 8);
    request += static_cast<char>(w & 0xff);
    request += static_cast<char>(h >> 8);
    request += static_cast<char>(h & 0xff);
    ASSERT_TRUE(ws.Send(ClientFrame(e2e::kBinaryOpcode, request)));
    // Skip the server's other messages (a bell, a colour map, cut text)
    // until the update arrives.
    for (;;) {
      auto type = in.Take(1);
      ASSERT_TRUE(type) << "the stream ended before frame " << frame;
      if ((*type)[0] == 0) break;
      if ((*type)[0] == 2) continue;  // bell
      if ((*type)[0] == 3) {          // server cut text
        auto head = in.Take(7);
        ASSERT_TRUE(head);
        ASSERT_TRUE(in.Take(U32(*head, 3)));
        continue;
      }
      FAIL() << "unexpected server message " << int((*type)[0]);
    }
    auto update = in.Take(3);
    ASSERT_TRUE(update);
    const uint16_t rects = U16(*update, 1);
    ASSERT_GE(rects, 1) << "frame " << frame;
    size_t pixels = 0;
    for (uint16_t r = 0; r < rects; ++r) {
      auto rect = in.Take(12);
      ASSERT_TRUE(rect);
      const int32_t encoding = static_cast<int32_t>(U32(*rect, 8));
      if (encoding != 0) continue;  // a pseudo-encoding carries no pixels
      const size_t bytes = size_t{U16(*rect, 4)} * U16(*rect, 6) * (bpp / 8);
      ASSERT_TRUE(in.Take(bytes)) << "frame " << frame << " rectangle " << r;
      pixels += size_t{U16(*rect, 4)} * U16(*rect, 6);
    }
    EXPECT_EQ(pixels, size_t{w} * h) << "frame " << frame << " covers the asked corner";
  }
}

// ---------------------------------------------------------------------------
// Sound out: GET /api/audio records the guest sound server's sink.

class RealGuestDesktopSound : public RealGuestDesktopTest {};

TEST_F(RealGuestDesktopSound, ASecondOfPlayedSoundArrivesFromTheGuestsSoundServer) {
  Ran server = AsRoot("test -S /run/audio-output/native && echo ok");
  ASSERT_EQ(base::TrimSpace(server.out), "ok") << "the guest's sound server runs: " << server.out;
  auto plain = g_->Get("/api/audio");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body, "{\"format\":\"s16le\",\"sample_rate\":48000,\"channels\":2}\n");

  web::testing::RawClient ws(port(), 90);
  ASSERT_EQ(OpenSocket(ws, "/api/audio"), 101);
  auto first = ReadFrame(ws);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->opcode, e2e::kTextOpcode);
  EXPECT_EQ(first->payload, plain.body);

  // A loud square wave played by the work user for ten seconds, as an
  // application of the guest plays into the default sink.
  Ran play = g_->InGuest(
      "(python3 -c \"import sys; sys.stdout.buffer.write((b'\\\\xff\\\\x3f\\\\xff\\\\x3f' * 48 + "
      "b'\\\\x01\\\\xc0\\\\x01\\\\xc0' * 48) * 5000)\" | pacat --server=unix:/run/audio-output/native "
      "--playback --raw --format=s16le --rate=48000 --channels=2) >/dev/null 2>&1 </dev/null & echo $!");
  ASSERT_EQ(play.code, 0) << play.out;
  const std::string player = std::string(base::TrimSpace(play.out));
  // One second of sound: 48,000 stereo frames of 4 bytes with the tone in
  // them, in whole 20 ms frames.
  size_t sound = 0;
  for (int i = 0; i < 2000 && sound < 192000; ++i) {
    auto f = ReadFrame(ws);
    ASSERT_TRUE(f) << "the stream ended after " << sound << " bytes of sound";
    if (f->opcode != e2e::kBinaryOpcode) continue;
    EXPECT_EQ(f->payload.size() % 4, 0u);
    if (f->payload.find_first_not_of('\0') != std::string::npos) sound += f->payload.size();
  }
  EXPECT_GE(sound, 192000u) << "a second of the tone arrived";
  (void)g_->InGuest("kill " + player + " 2>/dev/null; pkill -u \"$(id -u)\" -x pacat; true");
}


// ---------------------------------------------------------------------------
// The guest browser: a page the test serves on this computer, reached in
// the guest over a reverse forward of the guest link (as the product's own
// host services reach the guest), driven through the browser routes.

// A small HTTP/1.1 server on 127.0.0.1: one request per connection, the
// requests it saw kept for the test.
class PageServer {
 public:
  struct Seen {
    std::string method, target, body;
  };
  using Handler = std::function<std::string(const Seen&)>;  // the whole reply

  explicit PageServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::optional<Seen> Find(const std::string& method, const std::string& prefix) {
    for (const Seen& s : seen()) {
      if (s.method == method && s.target.starts_with(prefix)) return s;
    }
    return std::nullopt;
  }

 private:
  void Serve() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      timeval tv{30, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buf[65536];
      size_t head_end = std::string::npos;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      if (head_end != std::string::npos) {
        Seen s;
        const std::string head = in.substr(0, head_end);
        const size_t sp = head.find(' ');
        s.method = head.substr(0, sp);
        s.target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        size_t length = 0;
        std::string lower = head;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
          length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
        }
        s.body = in.substr(head_end + 4);
        while (s.body.size() < length) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          s.body.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard lock(mu_);
          seen_.push_back(s);
        }
        const std::string reply = handler_(s);
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

std::string HttpReply(const std::string& status, const std::string& type, const std::string& body,
                      const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

// The page: a title the tab list shows, and files pasted into it sent back
// to this computer as they arrived in the page.
constexpr char kPage[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>rg desktop page</title></head>
<body><p id="state">waiting</p><textarea id="box" autofocus></textarea>
<script>
document.addEventListener('paste', async (e) => {
  for (const f of e.clipboardData.files) {
    await fetch('/received?name=' + encodeURIComponent(f.name), {method: 'POST', body: f});
  }
  document.getElementById('state').textContent = 'received';
});
document.getElementById('box').focus();
</script></body></html>
)HTML";

class RealGuestDesktopBrowser : public RealGuestDesktopTest {
 protected:
  void TearDown() override {
    if (forward_) {
      (void)forward_->Kill();
      (void)forward_->Wait();
    }
    if (g_ && !tab_.empty()) (void)g_->Post("/api/browser/close", {{"id", tab_}});
    if (g_ && !download_.empty()) {
      (void)g_->Post("/api/browser/download-discard", {{"id", download_}});
      if (!guest_copy_.empty()) (void)AsRoot("rm -f -- " + base::ShellQuote(guest_copy_));
      ::unlink((g_->config_dir() + "/browser-downloads/" + download_ + ".json").c_str());
    }
  }

  // The page server's port reached at the same port on the guest's
  // loopback, over the guest link's own SSH configuration.
  void Forward(int port) {
    proc::Command cmd;
    cmd.name = ssh::SshExecutable();
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = ssh::SshEnvironment(cmd.name);
    const std::string spec = "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(port);
    cmd.args = {"-F", g_->instance_dir() + "/ssh.config", "-o", "ExitOnForwardFailure=yes", "-N", "-T", "-R", spec,
                g_->alias()};
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    ASSERT_TRUE(child) << child.error().message();
    forward_ = std::move(*child);
    const std::string probe = "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/ping";
    std::string last;
    ASSERT_TRUE(e2e::Eventually([&] { return (last = g_->InGuest(probe).out) == "200"; }, 60s)) << last;
  }

  json Tabs() {
    auto r = g_->Get("/api/browser/tabs");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json TabNamed(const std::string& id) {
    json tabs = Tabs();
    if (tabs.is_object() && tabs["tabs"].is_array()) {
      for (const json& t : tabs["tabs"]) {
        if (t.value("id", "") == id) return t;
      }
    }
    return json();
  }

  std::unique_ptr<proc::Child> forward_;
  std::string tab_;
  std::string download_, guest_copy_;
};

TEST_F(RealGuestDesktopBrowser, TheControllerOpensALocalPageAndAPastedPictureArrivesClean) {
  const std::string report = "the report's bytes, downloaded in the guest browser\n";
  PageServer server([&](const PageServer::Seen& s) {
    if (s.target == "/page.html") return HttpReply("200 OK", "text/html; charset=utf-8", kPage);
    if (s.target == "/ping") return HttpReply("200 OK", "text/plain", "pong");
    if (s.target == "/rg-report.bin") {
      return HttpReply("200 OK", "application/octet-stream", report,
                       "Content-Disposition: attachment; filename=\"rg-report.bin\"\r\n");
    }
    if (s.method == "POST" && s.target.starts_with("/received")) return HttpReply("200 OK", "text/plain", "ok");
    return HttpReply("404 Not Found", "text/plain", "no");
  });
  ASSERT_GT(server.port(), 0);
  ASSERT_NO_FATAL_FAILURE(Forward(server.port()));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  // A new tab on the page: the page is fetched by the guest's Chromium and
  // the tab list shows its title.
  auto made = g_->Post("/api/browser/new", {{"url", base + "/page.html"}});
  ASSERT_EQ(made.status, 200) << made.body;
  tab_ = json::parse(made.body, nullptr, false).value("id", "");
  ASSERT_FALSE(tab_.empty()) << made.body;
  std::string title;
  EXPECT_TRUE(e2e::Eventually([&] { return (title = TabNamed(tab_).value("title", "")) == "rg desktop page"; }, 90s))
      << Tabs().dump();
  auto fetched = server.Find("GET", "/page.html");
  ASSERT_TRUE(fetched) << "the guest browser fetched the page";

  // A paste of a picture into the page through the file input routes: the
  // page gets the file and sends it back, cleaned of its metadata.
  auto start = g_->Post("/api/input/files/start", {{"target", "browser"}, {"id", tab_}, {"kind", "paste"}});
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string window = json::parse(start.body, nullptr, false).value("id", "");
  ASSERT_FALSE(window.empty()) << start.body;
  const std::string picture = PictureWithMetadata(20, 14);
  auto sent = g_->Send("POST", "/api/input/files/browser/" + window + "?name=holiday.png", picture,
                       {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.header.Get("X-Tolv-Metadata-Warning"), "");
  auto finish = g_->Post("/api/input/files/finish", {{"target", "browser"}, {"id", window}});
  ASSERT_EQ(finish.status, 200) << finish.body;
  std::optional<PageServer::Seen> received;
  EXPECT_TRUE(e2e::Eventually([&] { return (received = server.Find("POST", "/received")).has_value(); }, 60s));
  ASSERT_TRUE(received) << "the page received the pasted file";
  EXPECT_EQ(received->target, "/received?name=holiday.png");
  const auto types = PngChunkTypes(received->body);
  ASSERT_FALSE(types.empty()) << received->body.size();
  EXPECT_FALSE(HasMetadataChunk(types)) << base::JoinStrings(types, ",");
  EXPECT_EQ(received->body.find("Lovelace"), std::string::npos);
}

TEST_F(RealGuestDesktopBrowser, ADownloadReachesThisComputerAndBrowserFileSavesIt) {
  const std::string report = "the report's bytes, downloaded in the guest browser\n";
  PageServer server([&](const PageServer::Seen& s) {
    if (s.target == "/ping") return HttpReply("200 OK", "text/plain", "pong");
    if (s.target == "/rg-report.bin") {
      return HttpReply("200 OK", "application/octet-stream", report,
                       "Content-Disposition: attachment; filename=\"rg-report.bin\"\r\n");
    }
    return HttpReply("404 Not Found", "text/plain", "no");
  });
  ASSERT_GT(server.port(), 0);
  ASSERT_NO_FATAL_FAILURE(Forward(server.port()));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto made = g_->Post("/api/browser/new", {{"url", "about:blank"}});
  ASSERT_EQ(made.status, 200) << made.body;
  tab_ = json::parse(made.body, nullptr, false).value("id", "");
  ASSERT_FALSE(tab_.empty()) << made.body;

  // A download: the guest saves it into the environment's Downloads
  // folder, the service maps it to this computer, and `browser-file save`
  // puts it where the person chose.
  auto nav = g_->Post("/api/browser/navigate", {{"id", tab_}, {"url", base + "/rg-report.bin"}});
  ASSERT_EQ(nav.status, 200) << nav.body;
  std::string download;
  json last;
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        last = Tabs();
        if (!last.is_object() || !last["downloads"].is_array()) return false;
        for (const json& d : last["downloads"]) {
          if (d.value("name", "") == "rg-report.bin" && d.value("state", "") == "saved") {
            download = download_ = d.value("id", "");
            guest_copy_ = d.value("path", "");
            return true;
          }
        }
        return false;
      },
      120s))
      << last.dump();
  ASSERT_FALSE(download.empty());
  auto info = g_->Get("/api/browser/files/downloads/" + download);
  ASSERT_EQ(info.status, 200) << info.body;
  const json record = json::parse(info.body, nullptr, false);
  EXPECT_EQ(record.value("state", ""), "saved");
  const std::string host_path = record.value("path", "");
  ASSERT_FALSE(host_path.empty()) << info.body;
  EXPECT_EQ(realguest::ReadText(host_path), report) << host_path;
  auto content = g_->Get("/api/browser/files/downloads/" + download + "/content");
  EXPECT_EQ(content.status, 200);
  EXPECT_EQ(content.body, report);

  char chosen_tmpl[] = "/tmp/rg-desktop-save-XXXXXX";
  ASSERT_NE(::mkdtemp(chosen_tmpl), nullptr);
  const std::string chosen = std::string(chosen_tmpl) + "/kept report.bin";
  // The command is the client's, as the shell's save dialog runs it.
  auto saved = g_->serve().RunProgram(TOLV_CLIENT_PATH, {"browser-file", "--json", "save", download, chosen});
  EXPECT_EQ(saved.code, 0) << saved.out << saved.err;
  EXPECT_EQ(realguest::ReadText(chosen), report);
  const json saved_record = json::parse(saved.out, nullptr, false);
  EXPECT_EQ(saved_record.value("path", ""), chosen) << saved.out;

  // Leave this computer as it was: the host file and the saved copy (the
  // guest's copy and the record go in TearDown).
  ::unlink(host_path.c_str());
  ::unlink(chosen.c_str());
  ::rmdir(chosen_tmpl);
}

// ---------------------------------------------------------------------------
// The desktop of an account bound to a node: its start brings the
// account's own network up in the guest before the session starts.

constexpr char kNodeAccount[] = "a1b2c3d4e5f60718293a4b5c";

class RealGuestDesktopAccount : public RealGuestDesktopTest {
 protected:
  // Each step undoes what it made, also when the test stopped before the
  // account was bound: the stand-in program left in the guest would stand
  // for an installed Claude Desktop in the tests after this one.
  void TearDown() override {
    if (!g_) return;
    if (started_) {
      (void)e2e::PostAndFinish(g_->serve(), cookie(),
                               std::string("/api/desktop-instances/") + kNodeAccount + "/stop", json::object());
    }
    if (accounts_written_) {
      (void)g_->Post("/api/claude-accounts", {{"action", "delete"}, {"id", kNodeAccount}});
      if (!accounts_before_.empty()) {
        (void)platform::WritePrivateFile(g_->config_dir() + "/claude-accounts.json", accounts_before_);
      } else {
        ::unlink((g_->config_dir() + "/claude-accounts.json").c_str());
      }
    }
    if (installed_desktop_) {
      (void)AsRoot("rm -rf /usr/lib/claude-desktop /usr/bin/claude-desktop");
    }
  }

  // The node the service chose for the environment, as the proxy settings
  // list it.
  std::string ChosenNode() {
    auto r = g_->Get("/api/proxy");
    const json proxy = json::parse(r.body, nullptr, false);
    if (!proxy.is_object()) return "";
    if (proxy.contains("selected") && proxy["selected"].is_string() && !proxy["selected"].get<std::string>().empty())
      return proxy["selected"].get<std::string>();
    if (proxy.contains("sources") && proxy["sources"].is_array()) {
      for (const json& source : proxy["sources"]) {
        if (source.contains("nodes") && source["nodes"].is_array() && !source["nodes"].empty())
          return source["nodes"][0].value("id", "");
      }
    }
    return "";
  }

  std::string accounts_before_;
  bool accounts_written_ = false;
  bool started_ = false;
  bool installed_desktop_ = false;
};

TEST_F(RealGuestDesktopAccount, StartingTheDesktopOfANodeBoundAccountBringsItsNetworkUp) {
  const std::string node = ChosenNode();
  ASSERT_FALSE(node.empty()) << g_->Get("/api/proxy").body;
  // Claude Desktop cannot be had here: the stand-in at its packaged paths.
  Ran desktop = AsRoot(
      "set -e; install -d -m 0755 /usr/lib/claude-desktop; "
      "install -m 0755 /dev/stdin /usr/lib/claude-desktop/claude-desktop; "
      "printf '#!/bin/sh\\nexec /usr/lib/claude-desktop/claude-desktop \"$@\"\\n' > /usr/bin/claude-desktop; "
      "chmod 0755 /usr/bin/claude-desktop",
      realguest::ReadText(std::string(TOLV_FAKE_CLAUDE_DESKTOP) + "/claude-desktop"));
  ASSERT_EQ(desktop.code, 0) << desktop.out;
  installed_desktop_ = true;

  // An account of the list (as a finished sign-in leaves it), bound to the
  // node through the accounts route as the page binds it.
  const std::string accounts = g_->config_dir() + "/claude-accounts.json";
  accounts_before_ = realguest::ReadText(accounts);
  json list = accounts_before_.empty() ? json::object() : json::parse(accounts_before_, nullptr, false);
  ASSERT_TRUE(list.is_object());
  if (!list.contains("accounts")) list["accounts"] = json::array();
  list["accounts"].push_back({{"id", kNodeAccount}, {"name", "Node account"}, {"label", ""}, {"number", 90},
                              {"source", "managed"}, {"enabled", true}, {"status", "ready"},
                              {"email", "node-account@example.com"}});
  accounts_written_ = true;
  ASSERT_FALSE(platform::WritePrivateFile(accounts, list.dump(2)));
  auto bound = g_->Post("/api/claude-accounts", {{"action", "update"}, {"id", kNodeAccount}, {"proxy_node_id", node}});
  ASSERT_EQ(bound.status, 200) << bound.body;
  started_ = true;

  json job = e2e::PostAndFinish(g_->serve(), cookie(), std::string("/api/desktop-instances/") + kNodeAccount + "/start",
                                json::object(), 300s);
  // How long the unit took to report itself ready, from the guest's
  // journal (its start is bounded by the unit's own 45 s): logged, so that
  // a run shows how much room a loaded guest still has.
  const std::string unit = std::string("desktop-") + kNodeAccount + ".service";
  Ran took = AsRoot("journalctl -q -o short-unix --no-pager -u " + unit +
                    " | awk '$3 == \"systemd[1]:\" && $4 == \"Starting\" {s = $1} "
                    "$3 == \"systemd[1]:\" && ($4 == \"Started\" || $4 == \"Failed\") {e = $1; r = $4} "
                    "END {if (s != \"\" && e != \"\") printf \"%.1f s (%s)\\n\", e - s, r}'");
  std::cout << "[ INFO     ] the account desktop's unit start: " << took.out
            << (took.out.empty() ? "not in the journal\n" : "") << std::flush;
  EXPECT_EQ(job.value("error", ""), "") << job.dump() << "\n"
                                        << AsRoot("journalctl -q -o short-precise --no-pager -u " + unit +
                                                  " | tail -n 30")
                                               .out;
  // The account's namespace, its routes and the session's unit in the guest.
  Ran net = AsRoot(std::string("ip netns list | grep -c '^net-") + kNodeAccount + "'; test -d /run/account-routes/" +
                   kNodeAccount + " && echo routes; systemctl is-active desktop-" + kNodeAccount + ".service");
  EXPECT_EQ(net.out, "1\nroutes\nactive\n") << net.out;
  // Nothing in the session gains privileges (sudo is no way out of the
  // account's network), and the way out the session has is the guest's
  // socket services.
  Ran privileges = AsRoot(std::string("systemctl show -p NoNewPrivileges --value desktop-") + kNodeAccount +
                          ".service; systemctl is-active account-open.socket browser-open-relay.socket");
  EXPECT_EQ(privileges.out, "yes\nactive\nactive\n") << privileges.out;
  Ran session = AsRoot(std::string("pid=$(systemctl show -p MainPID --value desktop-") + kNodeAccount +
                       ".service); grep -E '^NoNewPrivs:' /proc/$pid/status | tr -d ' \\t'");
  EXPECT_EQ(session.out, "NoNewPrivs:1\n") << session.out;
  auto credentials = g_->Get(std::string("/api/desktop-instances/") + kNodeAccount + "/vnc-credentials");
  EXPECT_EQ(credentials.status, 200) << credentials.body;
}

}  // namespace
}  // namespace tolv::rgdesktop

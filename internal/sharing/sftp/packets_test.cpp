/*
 * Pins down the SFTP packet code by exact bytes, by round trips and by its error texts. Requests
 * are marshalled from structs or put together by hand and then decoded with MakePacket, while
 * replies are sent into a ScriptConn and compared as hex. The receiving tests feed a ScriptConn
 * prepared frames, often in small pieces, and check what RecvPacket or a PacketReceiver takes from
 * it and how many reads that costs. Further tests cover pages, which stay tied to an order id
 * until that id is released.
 */
#include "internal/sharing/sftp/packets.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/sharing/sftp/test_util.h"
#include "internal/sharing/sftp/wire.h"

namespace tolv::sharing::sftp {
namespace {

// Writes two lowercase hex digits per byte with one space between bytes; empty input gives an
// empty string. The loop takes unsigned char because a negative char would index in front of the
// digit table.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A stream that hands out prepared input, at most `chunk` bytes per read,
// then the end, and keeps what is written.
class ScriptConn : public web::Conn {
 public:
  // With the default chunk a read is limited just by the caller's room and the input that is left.
  explicit ScriptConn(std::string input, size_t chunk = SIZE_MAX)
      : input_(std::move(input)), chunk_(chunk) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    ++reads;
    // Once the input is used up k is 0, and a successful read of 0 bytes is how this stream tells
    // its end. Such a call counts in reads as well.
    size_t k = std::min({n, chunk_, input_.size() - pos_});
    std::copy_n(input_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  base::Result<size_t> Write(std::string_view data) override {
    // Each call takes the whole of data, so writes tells in how many pieces a sender put its
    // packet out.
    ++writes;
    written += data;
    return data.size();
  }
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::Error SetReadDeadline(base::Clock::time_point) override { return {}; }
  base::Error SetWriteDeadline(base::Clock::time_point) override { return {}; }

  size_t consumed() const { return pos_; }
  int reads = 0;
  int writes = 0;
  std::string written;

 private:
  std::string input_;
  size_t chunk_;
  size_t pos_ = 0;
};

using testing::Frame;

// Sends one reply and gives back the bytes that reached the stream, length field included. It
// insists on a single write, so a sender that puts out header and body separately fails here.
std::string Sent(Reply r) {
  ScriptConn c("");
  std::string packet = MarshalReply(std::move(r));
  EXPECT_FALSE(SendPacket(c, packet));
  EXPECT_EQ(c.writes, 1);
  return c.written;
}

TEST(PacketsTest, DataReplyGoldenBytesAndOneBuffer) {
  DataReply d(7, 5);
  std::copy_n("hello", 5, d.space().data());
  const char* before = d.space().data();
  std::string packet = std::move(d).MarshalBinary();
  // The reply is the very buffer the data was put in, header in front.
  EXPECT_EQ(packet.data() + DataReply::kHeader, before);
  // The length 0x0e is 14: 1 type byte, 4 for the id, 4 for the data length and the 5 bytes of
  // hello. The length field does not count its own 4 bytes.
  EXPECT_EQ(Hex(Sent(DataReply(7, std::string_view("hello")))),
            "00 00 00 0e 67 00 00 00 07 00 00 00 05 68 65 6c 6c 6f");
  DataReply partial(7, 100);
  partial.Truncate(2);
  EXPECT_EQ(partial.data().size(), 2u);
  // Empty data still makes a full reply of 1 + 4 + 4 = 9 bytes after the length.
  EXPECT_EQ(Hex(Sent(DataReply(1, std::string_view()))), "00 00 00 09 67 00 00 00 01 00 00 00 00");
}

TEST(PacketsTest, StatusAndOtherRepliesGoldenBytes) {
  // 0x11 is 17: type 1, id 4, code 4 and two empty strings of 4 length bytes each. The next reply
  // adds a message of 21 bytes, which gives 38, or 0x26.
  EXPECT_EQ(Hex(Sent(StatusReply{3, StatusError{}})),
            "00 00 00 11 65 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(Hex(Sent(StatusReplyFor(9, FxErr(kFxOpUnsupported)))),
            "00 00 00 26 65 00 00 00 09 00 00 00 08 00 00 00 15 " + Hex("operation unsupported") +
                " 00 00 00 00");
  EXPECT_EQ(Hex(Sent(HandleReply{2, "17"})), "00 00 00 0b 66 00 00 00 02 00 00 00 02 31 37");
  FileStat st;
  st.size = 0x0102030405060708;
  // Octal 040755 is 0x41ed, the end of the permissions field in the bytes below.
  st.mode = 040755;
  st.atime = 1;
  st.mtime = 2;
  // The flags decide which fields are written. 0x0d stands for size, permissions and times, so the
  // length is 1 + 4 + 4 + 8 + 4 + 8 = 29, or 0x1d, and no owner appears.
  EXPECT_EQ(Hex(Sent(AttrsReply{4, kAttrSize | kAttrPermissions | kAttrAcModTime, st})),
            "00 00 00 1d 69 00 00 00 04 00 00 00 0d 01 02 03 04 05 06 07 08 00 00 41 ed "
            "00 00 00 01 00 00 00 02");
  // 23 bytes, or 0x17: 9 for type, id and count, 5 each for the strings n and l, and 4 for the
  // entry's attribute flags, which are 0.
  EXPECT_EQ(Hex(Sent(NameReply{5, {NameEntry{"n", "l", 0, {}}}})),
            "00 00 00 17 68 00 00 00 05 00 00 00 01 00 00 00 01 6e 00 00 00 01 6c 00 00 00 00");
  std::string version = Sent(VersionReply{3, AdvertisedExtensions()});
  std::string want;
  // A version packet has no request id; the version number stands in its place. The extensions
  // follow as name and value strings, and since bytes are compared their order matters.
  wire::AppendU32(want, 3);
  for (const char* s : {"hardlink@openssh.com", "1", "posix-rename@openssh.com", "1",
                        "statvfs@openssh.com", "2", "fsync@openssh.com", "1"}) {
    wire::AppendString(want, s);
  }
  EXPECT_EQ(version.substr(4), Frame(kFxpVersion, want).substr(4));
}

TEST(PacketsTest, StatVFSReplyIs93BytesAfterTheLength) {
  StatVFS s;
  s.id = 9;
  // The two block sizes differ, as do bfree and bavail, so the sums below show which fields count:
  // 4096 * 1000 in total and 4096 * 250 free.
  s.bsize = 1;
  s.frsize = 4096;
  s.blocks = 1000;
  s.bfree = 250;
  s.bavail = 5;
  s.files = 6;
  s.ffree = 7;
  s.favail = 8;
  s.fsid = 0xfffffffffffffffe;
  s.flag = 10;
  s.namemax = 255;
  EXPECT_EQ(s.TotalSpace(), 4096000u);
  EXPECT_EQ(s.FreeSpace(), 1024000u);
  std::string bytes = Sent(s);
  // 93 is 1 type byte, 4 for the id and eleven fields of 8 bytes.
  ASSERT_EQ(bytes.size(), 4u + 93u);
  EXPECT_EQ(Hex(bytes.substr(0, 9)), "00 00 00 5d c9 00 00 00 09");
  EXPECT_EQ(Hex(bytes.substr(9, 16)), "00 00 00 00 00 00 00 01 00 00 00 00 00 00 10 00");
  // fsid is the ninth field, so eight fields lie between it and the 9 bytes of length, type and
  // id.
  EXPECT_EQ(Hex(bytes.substr(9 + 8 * 8, 8)), "ff ff ff ff ff ff ff fe");
  // Skips the length and the type byte, since ParseReply is given the type by itself.
  auto back = ParseReply(kFxpExtendedReply, std::string_view(bytes).substr(5));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<StatVFS>(*back), s);
  StatVFS wrap;
  // 2^40 * 2^30 is 2^70, which is 0 in 64 bits: the product wraps and is not held at the maximum.
  wrap.frsize = 1ull << 40;
  wrap.blocks = 1ull << 30;
  EXPECT_EQ(wrap.TotalSpace(), 0u);
}

TEST(PacketsTest, RequestRecordsSurviveMarshalAndDecode) {
  FileStat st;
  st.size = 42;
  st.mode = 0100600;
  st.uid = 1000;
  st.gid = 100;
  st.atime = 11;
  st.mtime = 12;
  st.extended = {{"a", "b"}};
  // All five attribute groups are flagged. A field without its flag would not be written, and the
  // comparison with st at the end of the test would fail.
  const uint32_t all = kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime | kAttrExtended;
  ExtendedPacket posix{8, "posix-rename@openssh.com",
                       PosixRenamePacket{8, "posix-rename@openssh.com", "/o", "/n"}, ""};
  ExtendedPacket vfs{9, "statvfs@openssh.com", StatVFSPacket{9, "statvfs@openssh.com", "/"}, ""};
  ExtendedPacket hard{10, "hardlink@openssh.com",
                      HardlinkPacket{10, "hardlink@openssh.com", "/x", "/y"}, ""};
  ExtendedPacket sync{11, "fsync@openssh.com", FsyncPacket{11, "3"}, ""};
  const std::vector<RequestPacket> cases = {
      InitPacket{3, {{"x@y", "1"}}},
      OpenPacket{1, "/f", kOpenRead | kOpenWrite, all, st},
      ClosePacket{2, "h"},
      ReadPacket{3, "h", 0x123456789a, 65536},
      WritePacket{4, "h", 7, 3, "abc"},
      LstatPacket{5, "/l"},
      FstatPacket{6, "h"},
      SetstatPacket{7, "/s", kAttrPermissions, st},
      FsetstatPacket{7, "h", kAttrSize, st},
      OpendirPacket{12, "/d"},
      ReaddirPacket{13, "h"},
      RemovePacket{14, "/r"},
      MkdirPacket{15, "/m", 0, {}},
      RmdirPacket{16, "/rm"},
      RealpathPacket{17, "."},
      StatPacket{18, "/st"},
      RenamePacket{19, "/a", "/b"},
      ReadlinkPacket{20, "/rl"},
      SymlinkPacket{21, "t", "l"},
      posix,
      vfs,
      hard,
      sync,
  };
  for (const RequestPacket& p : cases) {
    std::string bytes = MarshalRequest(p);
    ASSERT_GE(bytes.size(), 5u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[4]), PacketType(p));
    Decoded d = MakePacket(static_cast<uint8_t>(bytes[4]), std::string_view(bytes).substr(5));
    ASSERT_FALSE(d.err) << PacketTypeName(PacketType(p)) << ": " << d.err.message();
    ASSERT_TRUE(d.packet);
    EXPECT_EQ(PacketId(*d.packet), PacketId(p));
    // Compares bytes and not structs: a decoded open or setstat holds its attributes as a raw
    // string where the original holds a FileStat, yet both must marshal alike.
    EXPECT_EQ(MarshalRequest(*d.packet), bytes) << PacketTypeName(PacketType(p));
  }
  // The decoded open keeps its attributes raw and decodes them on demand.
  std::string open = MarshalRequest(cases[1]);
  Decoded d = MakePacket(kFxpOpen, std::string_view(open).substr(5));
  const auto& o = std::get<OpenPacket>(*d.packet);
  ASSERT_TRUE(std::holds_alternative<std::string>(o.attrs));
  auto decoded = o.UnmarshalFileStat(o.flags);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, st);
}

TEST(PacketsTest, WriteDataRefersIntoTheBodyAndMustBeComplete) {
  std::string body;
  wire::AppendU32(body, 1);
  wire::AppendString(body, "h");
  wire::AppendU64(body, 0);
  // Announces 10 data bytes. The first body then carries 12, of which the last two are ignored,
  // and the second carries 9.
  wire::AppendU32(body, 10);
  std::string twelve = body + "0123456789AB";
  WritePacket w;
  ASSERT_FALSE(w.UnmarshalBinary(twelve));
  EXPECT_EQ(w.data, "0123456789");
  // The same address shows that data is a view, so the body has to outlive any use of the packet.
  EXPECT_EQ(w.data.data(), twelve.data() + body.size());
  WritePacket short_write;
  // One missing byte is enough to refuse the packet. The body here is a temporary that is gone
  // after this statement, so just the error is looked at.
  EXPECT_EQ(short_write.UnmarshalBinary(body + "012345678"), ErrPacketTooShort());
}

TEST(PacketsTest, MalformedAttributesSurfaceOnlyWhenDecoded) {
  std::string body;
  wire::AppendU32(body, 1);
  wire::AppendString(body, "/f");
  wire::AppendU32(body, kOpenRead);
  // Promises a size but ends before its 8 bytes. The open still decodes, because its attributes
  // are merely kept, and the error waits for UnmarshalFileStat.
  wire::AppendU32(body, kAttrSize);
  Decoded d = MakePacket(kFxpOpen, body);
  ASSERT_FALSE(d.err);
  const auto& o = std::get<OpenPacket>(*d.packet);
  auto st = o.UnmarshalFileStat(o.flags);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "packet too short");
}

TEST(PacketsTest, DecodingEdgeCases) {
  std::string sym;
  wire::AppendU32(sym, 4);
  // The target comes first on the wire and the link second; swapping them would create the link at
  // the wrong path.
  wire::AppendString(sym, "t");
  wire::AppendString(sym, "l");
  Decoded s = MakePacket(kFxpSymlink, sym);
  ASSERT_FALSE(s.err);
  EXPECT_EQ(std::get<SymlinkPacket>(*s.packet).targetpath, "t");
  EXPECT_EQ(std::get<SymlinkPacket>(*s.packet).linkpath, "l");

  std::string init;
  wire::AppendU32(init, 5);
  wire::AppendString(init, "ext@x");
  wire::AppendString(init, "v");
  Decoded i = MakePacket(kFxpInit, init);
  ASSERT_FALSE(i.err);
  EXPECT_EQ(std::get<InitPacket>(*i.packet).version, 5u);
  EXPECT_EQ(std::get<InitPacket>(*i.packet).extensions,
            (std::vector<ExtensionPair>{{"ext@x", "v"}}));
  // A name with no value behind it. Extensions come in pairs, so the odd one makes the whole
  // packet too short and is not quietly dropped.
  wire::AppendString(init, "lonely");
  EXPECT_EQ(MakePacket(kFxpInit, init).err, ErrPacketTooShort());

  // A version packet is a reply, so decoding it as a request gives no packet. Its type has a name
  // for the error text, while 99 has none and reads unknown.
  Decoded v = MakePacket(kFxpVersion, std::string(4, '\0'));
  EXPECT_FALSE(v.packet);
  EXPECT_EQ(v.err.message(), "unhandled packet type: SSH_FXP_VERSION");
  EXPECT_EQ(MakePacket(99, "").err.message(), "unhandled packet type: unknown");
  for (uint8_t reply : {kFxpStatus, kFxpHandle, kFxpData, kFxpName, kFxpAttrs, kFxpExtendedReply}) {
    EXPECT_TRUE(MakePacket(reply, std::string(16, '\0'))
                    .err.message()
                    .starts_with("unhandled packet type: SSH_FXP_"));
  }

  // One byte less than the 4 an id needs.
  EXPECT_EQ(MakePacket(kFxpStat, std::string(3, '\0')).err, ErrPacketTooShort());
  std::string overlong;
  wire::AppendU32(overlong, 1);
  // The string claims 10 bytes and 3 follow, so the claim has to be checked against what is left
  // of the body.
  wire::AppendU32(overlong, 10);
  overlong += "abc";
  EXPECT_EQ(MakePacket(kFxpStat, overlong).err, ErrPacketTooShort());
}

TEST(PacketsTest, ExtendedRequestsAreRecognisedByTheirExactNames) {
  // Builds the body in wire order: the id, the extension's name, then the strings that belong to
  // that extension.
  auto ext = [](std::string name, std::vector<std::string> strings) {
    std::string body;
    wire::AppendU32(body, 77);
    wire::AppendString(body, name);
    for (const auto& s : strings) wire::AppendString(body, s);
    return MakePacket(kFxpExtended, body);
  };
  Decoded hard = ext("hardlink@openssh.com", {"existing", "link"});
  ASSERT_FALSE(hard.err);
  const auto& h = std::get<HardlinkPacket>(*std::get<ExtendedPacket>(*hard.packet).specific);
  EXPECT_EQ(h.oldpath, "existing");
  EXPECT_EQ(h.newpath, "link");

  Decoded sync = ext("fsync@openssh.com", {"7"});
  ASSERT_FALSE(sync.err);
  EXPECT_EQ(std::get<FsyncPacket>(*std::get<ExtendedPacket>(*sync.packet).specific).handle, "7");

  // Wrong case, a missing domain and a foreign name. Each gives both a packet and an error: the
  // packet keeps the id, which a server needs to answer the request as unsupported.
  for (const char* name : {"Posix-Rename@openssh.com", "posix-rename", "foo@bar"}) {
    Decoded d = ext(name, {"a", "b"});
    ASSERT_TRUE(d.packet) << name;
    EXPECT_TRUE(base::Is(d.err, ErrUnknownExtendedPacket())) << name;
    EXPECT_FALSE(std::get<ExtendedPacket>(*d.packet).specific);
    EXPECT_EQ(PacketId(*d.packet), 77u);
  }
  // A known name with a path missing is malformed and not unknown. PlainServer::Serve depends on
  // the difference: it answers an unknown extension but ends the connection on a malformed packet.
  Decoded one = ext("posix-rename@openssh.com", {"a"});
  EXPECT_EQ(one.err, ErrPacketTooShort());
  EXPECT_FALSE(base::Is(one.err, ErrUnknownExtendedPacket()));
}

TEST(PacketsTest, ChangingRequestKinds) {
  // The names are left empty to show that the type held in specific decides. Without a specific
  // part the extension was not recognised, and it counts as changing nothing.
  ExtendedPacket posix{1, "", PosixRenamePacket{}, ""};
  ExtendedPacket hard{1, "", HardlinkPacket{}, ""};
  ExtendedPacket vfs{1, "", StatVFSPacket{}, ""};
  ExtendedPacket sync{1, "", FsyncPacket{}, ""};
  ExtendedPacket unknown{1, "x", std::nullopt, ""};
  const std::pair<RequestPacket, bool> cases[] = {
      {WritePacket{}, true},
      {SetstatPacket{}, true},
      {FsetstatPacket{}, true},
      {RemovePacket{}, true},
      {MkdirPacket{}, true},
      {RmdirPacket{}, true},
      {RenamePacket{}, true},
      {SymlinkPacket{}, true},
      {posix, true},
      {hard, true},
      {OpenPacket{1, "", kOpenWrite, 0, {}}, true},
      {OpenPacket{1, "", kOpenRead | kOpenCreat | kOpenTrunc, 0, {}}, false},
      {ReadPacket{}, false},
      {StatPacket{}, false},
      {OpendirPacket{}, false},
      {ReaddirPacket{}, false},
      {ClosePacket{}, false},
      {RealpathPacket{}, false},
      {vfs, false},
      {sync, false},
      {unknown, false},
      {InitPacket{}, false},
  };
  for (const auto& [p, changes] : cases) {
    EXPECT_EQ(ChangesFileSystem(p), changes) << PacketTypeName(PacketType(p));
  }
}

TEST(PacketsTest, ReceivingReadsTheLengthThenTheBody) {
  // With the type byte this makes 262144, the greatest length accepted; ReceivingFailures shows
  // that 262145 is refused.
  std::string body(262143, 'x');
  ScriptConn max(Frame(kFxpStat, body));
  auto p = RecvPacket(max);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, kFxpStat);
  EXPECT_EQ(p->body().size(), body.size());
  EXPECT_EQ(max.reads, 2);

  // A stream that delivers in small pieces is still read whole.
  ScriptConn trickle(Frame(kFxpStat, "abcdefgh") + Frame(kFxpRmdir, "z"), 3);
  auto a = RecvPacket(trickle);
  // Works because the first call took no byte beyond its own 13-byte frame; otherwise this one
  // would begin in the middle of the next.
  auto b = RecvPacket(trickle);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body(), "abcdefgh");
  EXPECT_EQ(b->type, kFxpRmdir);
  EXPECT_EQ(b->body(), "z");
  auto end = RecvPacket(trickle);
  ASSERT_FALSE(end);
  // The stream ended between two packets, which gives the plain end and not an unexpected one.
  EXPECT_EQ(end.error(), base::ErrEOF());
}

TEST(PacketsTest, ReceivingFailures) {
  struct Case {
    std::string input;
    std::string error;
    size_t consumed;
  };
  // The explicit size keeps the zero bytes, the first of which would otherwise end the literal.
  // Read big-endian, 00 04 00 01 is 262145.
  std::string too_long("\0\x04\0\x01", 4);
  std::string hundred;
  wire::AppendU32(hundred, 100);
  hundred += '\x03';
  hundred += std::string(9, 'b');
  // consumed shows where receiving stops. A bad length is refused after its 4 bytes and what
  // follows stays unread, while a cut body is read to its end: 4 + 1 + 9 = 14. The type counts as
  // the first of the 100 bytes, hence 10 of 100, and without it the error has no type to name.
  const Case cases[] = {
      {"", "EOF", 0},
      {std::string("\0\0", 2), "error reading packet length: 2 of 4: unexpected EOF", 2},
      {std::string(4, '\0') + "more", "packet too short", 4},
      {too_long + std::string(64, 'x'), "packet too long", 4},
      {hundred, "error reading packet body: 10 of 100: (SSH_FXP_OPEN) unexpected EOF", 14},
      {hundred.substr(0, 4), "error reading packet body: 0 of 100: unexpected EOF", 4},
  };
  for (const Case& c : cases) {
    ScriptConn conn(c.input);
    auto p = RecvPacket(conn);
    ASSERT_FALSE(p) << c.error;
    EXPECT_EQ(p.error().message(), c.error);
    EXPECT_EQ(conn.consumed(), c.consumed) << c.error;
    if (c.error.find("unexpected EOF") != std::string::npos) {
      EXPECT_TRUE(base::Is(p.error(), base::ErrUnexpectedEOF()));
    }
  }
}

TEST(PacketsTest, ReceiverReadsAheadAndKeepsPacketsWhole) {
  // Small requests back to back, one as long as a packet may be, one that
  // fills a page but for a few bytes, and small ones behind it.
  std::vector<std::pair<uint8_t, std::string>> packets = {
      {kFxpRead, "r1"},
      {kFxpRead, std::string(30, 'a')},
      {kFxpWrite, std::string(kMaxPacketLength - 1, 'w')},
      {kFxpStat, ""},
      {kFxpWrite, std::string(32768 + 21, 'v')},
      {kFxpWrite, std::string(kMaxPacketLength - 10, 'u')},
      {kFxpClose, "c"},
      {kFxpRead, "r2"},
  };
  std::string stream;
  for (const auto& [type, body] : packets) stream += Frame(type, body);
  for (bool use_pages : {false, true}) {
    // Single bytes cut each length field apart, 3 and 4097 cut frames at shifting places, and
    // SIZE_MAX sets no limit on reading ahead. The packets must come out the same.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4097}, size_t{70000}, SIZE_MAX}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + (use_pages ? " in pages" : ""));
      ScriptConn conn(stream, chunk);
      PacketReceiver receiver(conn);
      PageAllocator pages;
      uint32_t order = 1;
      for (const auto& [type, body] : packets) {
        // Each packet has its own order id and nothing is released in this loop, so no page goes
        // back for reuse while the test runs.
        auto p = receiver.Recv(use_pages ? &pages : nullptr, order++);
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ(p->type, type);
        EXPECT_EQ(p->body(), body);
      }
      EXPECT_EQ(receiver.Buffered(), 0u);
      auto end = receiver.Recv(use_pages ? &pages : nullptr, order);
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error(), base::ErrEOF());
      EXPECT_EQ(conn.consumed(), stream.size());
    }
  }
}

TEST(PacketsTest, ReceiverNeedsNoReadForRequestsAlreadyReadAhead) {
  std::string stream;
  for (int i = 0; i < 20; ++i)
    stream += Frame(kFxpRead, std::string(25, static_cast<char>('a' + i)));
  // Twenty frames of 4 + 1 + 25 = 30 bytes, 600 in all, which a single read brings in.
  ScriptConn conn(stream);
  PacketReceiver receiver(conn);
  for (int i = 0; i < 20; ++i) {
    auto p = receiver.Recv();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->body(), std::string(25, static_cast<char>('a' + i)));
    // Every request after the first is at hand without asking the stream.
    EXPECT_EQ(receiver.InputReady(), i < 19);
  }
  EXPECT_EQ(conn.reads, 1);

  // A large packet's body is read with the start of the next one: one read
  // each for the first length and for that body, none for the next length.
  std::string two = Frame(kFxpWrite, std::string(40000, 'x')) + Frame(kFxpStat, "st");
  ScriptConn big(two);
  PacketReceiver r2(big);
  auto a = r2.Recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body().size(), 40000u);
  // The stat frame is already here in full: 4 + 1 + 2 = 7 bytes.
  EXPECT_EQ(r2.Buffered(), 7u);
  auto b = r2.Recv();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body(), "st");
  EXPECT_EQ(big.reads, 2);
}

TEST(PacketsTest, ReceiverFailuresMatchTheSingleReceive) {
  std::string hundred;
  wire::AppendU32(hundred, 100);
  hundred += '\x03';
  hundred += std::string(9, 'b');
  const std::string good = Frame(kFxpStat, "ok");
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF"},
      {std::string("\0\0", 2), "error reading packet length: 2 of 4: unexpected EOF"},
      {std::string(4, '\0') + "more", "packet too short"},
      {std::string("\0\x04\0\x01", 4) + std::string(64, 'x'), "packet too long"},
      {hundred, "error reading packet body: 10 of 100: (SSH_FXP_OPEN) unexpected EOF"},
      {hundred.substr(0, 4), "error reading packet body: 0 of 100: unexpected EOF"},
  };
  for (const auto& [input, error] : cases) {
    // The counts in the errors begin at the bad packet, so the 7 bytes of the good one must not
    // show up in 2 of 4 or 10 of 100, however the stream is cut.
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      // After a whole packet, read ahead together with the bad one.
      ScriptConn conn(good + input, chunk);
      PacketReceiver receiver(conn);
      auto first = receiver.Recv();
      ASSERT_TRUE(first) << error;
      EXPECT_EQ(first->body(), "ok");
      auto p = receiver.Recv();
      ASSERT_FALSE(p) << error;
      EXPECT_EQ(p.error().message(), error) << "chunk " << chunk;
      if (error.find("unexpected EOF") != std::string::npos) {
        EXPECT_TRUE(base::Is(p.error(), base::ErrUnexpectedEOF()));
      }
    }
  }
}

TEST(PacketsTest, RepliesParseBack) {
  FileStat st;
  st.size = 5;
  st.uid = 3;
  st.gid = 4;
  const std::vector<Reply> cases = {
      VersionReply{3, AdvertisedExtensions()},
      StatusReply{1, StatusError{kFxEOF, "EOF", "en"}},
      HandleReply{2, "12"},
      DataReply(3, std::string_view("payload")),
      NameReply{4,
                {NameEntry{"a", "la", kAttrSize | kAttrUidGid, st}, NameEntry{"b", "lb", 0, {}}}},
      AttrsReply{5, kAttrSize | kAttrUidGid, st},
  };
  for (const Reply& r : cases) {
    // MarshalReply takes its argument over, so it is given a copy.
    Reply copy = r;
    std::string bytes = MarshalReply(std::move(copy));
    auto back = ParseReply(static_cast<uint8_t>(bytes[4]), std::string_view(bytes).substr(5));
    ASSERT_TRUE(back) << back.error().message();
    Reply again = *back;
    // Marshalling the parsed reply again and comparing bytes covers its fields without needing
    // equality on the reply types.
    EXPECT_EQ(MarshalReply(std::move(again)), bytes);
  }
}

TEST(PacketsTest, PagesComeBackPerOrderIdAndLastReleasedFirst) {
  PageAllocator pages;
  // Both pages are booked under order id 7, so one release gives back the two of them.
  PageAllocator::Page a = pages.GetPage(7);
  PageAllocator::Page b = pages.GetPage(7);
  ASSERT_NE(a.get(), b.get());
  pages.ReleasePages(99);  // took nothing: no change
  EXPECT_EQ(pages.FreePages(), 0u);
  pages.ReleasePages(7);
  EXPECT_EQ(pages.FreePages(), 2u);
  // Released in the order taken, so the second comes back first.
  EXPECT_EQ(pages.GetPage(1).get(), b.get());
  EXPECT_EQ(pages.GetPage(2).get(), a.get());
  EXPECT_EQ(pages.FreePages(), 0u);
  // Page a goes back to the free list while b is still out under id 1, so Free meets one page of
  // each kind.
  pages.ReleasePages(2);
  pages.Free();
  EXPECT_EQ(pages.FreePages(), 0u);
  // After Free a new page is made; one still held stays usable.
  PageAllocator::Page c = pages.GetPage(3);
  // The variable a still holds its page, so a new page cannot have been given that address.
  EXPECT_NE(c.get(), a.get());
  std::fill_n(b.get(), PageAllocator::kPageSize, 'x');
  EXPECT_EQ(b[PageAllocator::kPageSize - 1], 'x');
}

TEST(PacketsTest, ReceivingIntoAPageAndAReadReplyInAPage) {
  PageAllocator pages;
  ScriptConn conn(Frame(kFxpStat, "abc"));
  auto p = RecvPacket(conn, &pages, 5);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body(), "abc");
  EXPECT_EQ(conn.reads, 2);
  PageAllocator::Page page = pages.GetPage(5);
  // RecvPacket took its own page under id 5, so this is a second one.
  ASSERT_NE(page.get(), p->buffer.get());
  DataReply d(9, 5, page);
  std::copy_n("hello", 5, d.space().data());
  // The data starts at a fixed offset, which leaves room before it for the 13 header bytes:
  // length, type, id and data length.
  EXPECT_EQ(d.space().data(), page.get() + DataReply::kPageDataOffset);
  // Five bytes were put in and four go out, so the length below is 1 + 4 + 4 + 4 = 13, or 0x0d.
  d.Truncate(4);
  WirePacket w = MarshalPacket(std::move(d));
  // The reply goes out from the page itself, header in front, as one part.
  EXPECT_EQ(w.header().data() + DataReply::kHeader, page.get() + DataReply::kPageDataOffset);
  EXPECT_TRUE(w.payload.empty());
  ScriptConn out("");
  ASSERT_FALSE(SendPackets(out, std::span<WirePacket>(&w, 1)));
  EXPECT_EQ(Hex(out.written), "00 00 00 0d 67 00 00 00 09 00 00 00 04 68 65 6c 6c");
  // Both pages of order id 5 come back together.
  pages.ReleasePages(5);
  EXPECT_EQ(pages.FreePages(), 2u);
}

TEST(PacketsTest, TwoPartRepliesJoinToTheirBinaryFormAndGoOutTogether) {
  FileStat st;
  st.size = 5;
  StatVFS vfs;
  vfs.id = 6;
  vfs.bsize = 4096;
  vfs.namemax = 255;
  struct Case {
    Reply reply;
    bool split;
  };
  // split tells whether a payload is expected beside the header. A status with empty texts still
  // has one, because the two strings need 4 length bytes each.
  const Case cases[] = {
      {VersionReply{3, AdvertisedExtensions()}, false},
      {StatusReply{1, StatusError{kFxFailure, "bad file descriptor", "en"}}, true},
      {StatusReply{1, StatusError{kFxOk, "", ""}}, true},
      {HandleReply{2, "12"}, false},
      {DataReply(3, std::string_view("payload")), false},
      {NameReply{4, {NameEntry{"a", "la", kAttrSize, st}}}, true},
      {AttrsReply{5, kAttrSize, st}, false},
      {vfs, true},
  };
  std::string expected;
  std::vector<WirePacket> all;
  for (const Case& c : cases) {
    Reply a = c.reply, b = c.reply;
    std::string whole = MarshalReply(std::move(a));
    WirePacket w = MarshalPacket(std::move(b));
    EXPECT_EQ(w.Joined(), whole) << int(ReplyType(c.reply));
    EXPECT_EQ(!w.payload.empty(), c.split) << int(ReplyType(c.reply));
    // The bytes sent carry the true length, so it is set here after the comparison with Joined,
    // which concerns packets not sent yet.
    wire::PutU32(whole.data(), static_cast<uint32_t>(whole.size() - 4));
    expected += whole;
    all.push_back(std::move(w));
  }
  // The status reply's header is the fixed part: length, type, id, code.
  EXPECT_EQ(MarshalPacket(StatusReply{1, StatusError{}}).header().size(), 13u);
  // All eight replies go out in one call and must arrive in order, each payload right behind its
  // own header.
  ScriptConn out("");
  ASSERT_FALSE(SendPackets(out, all));
  EXPECT_EQ(out.written, expected);
}

}  // namespace
}  // namespace tolv::sharing::sftp

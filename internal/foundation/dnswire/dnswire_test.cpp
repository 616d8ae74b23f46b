/*
 * Checks the encoder against hand-written bytes and the decoder against round trips, compressed
 * names and damaged messages. Most decoder tests build a Message with Reply, encode it, change the
 * message or its bytes, and look at what Decode makes of it. The last tests cover the record data
 * helpers, the advertised payload size and the shortening of large replies.
 */
#include "internal/foundation/dnswire/dnswire.h"

#include <gtest/gtest.h>

#include <random>

namespace tolv::dnswire {
namespace {

// Takes int values so that bytes such as 0xff can be listed without a narrowing error where char
// is signed. Zero bytes are kept.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(DNSWire, QueryBytes) {
  base::Result<std::string> q = BuildQuery(0x1234, "a.example.", kTypeA);
  ASSERT_TRUE(q) << q.error().message();
  // The flags 0x0100 hold recursion desired alone, and the counts say one question and no records.
  // The name takes 1 + 1 + 1 + 7 + 1 bytes, then come type and class.
  EXPECT_EQ(*q, Bytes({0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0,   0,   0,   0, 0,  //
                       1,    'a',  7,    'e',  'x', 'a', 'm', 'p', 'l', 'e', 0,     //
                       0,    1,    0,    1}));
  base::Result<std::string> root = BuildQuery(0, ".", kTypeAAAA);
  ASSERT_TRUE(root);
  // The root name is one zero byte between the 12-byte header and the 4 bytes of type and class.
  EXPECT_EQ(root->size(), 12u + 1 + 4);
}

TEST(DNSWire, QueryNamesThatCannotBeEncoded) {
  std::string long_label(64, 'a');
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(50, 'b') + ".";  // 5 * 51 + 1 = 256 bytes
  // In order: no final dot, nothing at all, an empty label in the middle and at the start, a label
  // one byte too long, and a name one byte too long.
  for (const std::string& name :
       {std::string("example.test"), std::string(""), std::string("a..test."), std::string(".a."),
        long_label + ".test.", long_name})
    EXPECT_FALSE(BuildQuery(1, name, kTypeA)) << name;
  // The longest label that is still allowed.
  EXPECT_TRUE(BuildQuery(1, std::string(63, 'a') + ".test.", kTypeA));
}

// Builds a reply with its question and no records, which the tests then fill or alter.
Message Reply(uint16_t id, const std::string& qname, uint16_t qtype) {
  Message m;
  m.id = id;
  m.response = true;
  m.recursion_desired = true;
  m.recursion_available = true;
  m.questions.push_back({qname, qtype, kClassIN});
  return m;
}

TEST(DNSWire, RoundTripAndAnswerWalk) {
  Message m = Reply(7, "Sub.Example.TEST.", kTypeA);
  m.answers.push_back({"sub.example.test.", kTypeCNAME, kClassIN, 60, Bytes({0})});
  m.answers.push_back({"sub.example.test.", kTypeA, kClassIN, 60, Bytes({198, 51, 100, 10})});
  // Decode keeps record data as raw bytes, so this record survives the round trip; only
  // AnswerAddresses leaves it out.
  m.answers.push_back({"sub.example.test.", kTypeA, kClassIN, 60, Bytes({1, 2, 3})});  // short
  m.answers.push_back({"sub.example.test.", kTypeAAAA, kClassIN, 60, std::string(16, '\0')});
  m.answers.push_back({"sub.example.test.", kTypeA, kClassIN, 60, Bytes({1, 2, 3, 4})});
  // Here the class field holds a payload size, 1232, not a class.
  m.additionals.push_back({".", 41, 1232, 0, ""});  // OPT
  base::Result<std::string> wire = Encode(m);
  ASSERT_TRUE(wire);
  base::Result<Message> back = Decode(*wire);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->id, 7);
  EXPECT_TRUE(back->response);
  EXPECT_TRUE(back->recursion_available);
  EXPECT_FALSE(back->truncated);
  ASSERT_EQ(back->answers.size(), 5u);
  ASSERT_EQ(back->additionals.size(), 1u);
  EXPECT_EQ(back->additionals[0].name, ".");
  EXPECT_EQ(AnswerAddresses(*back, kTypeA), (std::vector<std::string>{"198.51.100.10", "1.2.3.4"}));
  // Sixteen zero bytes lack the 0xff 0xff of a mapped address, so this one stays IPv6.
  EXPECT_EQ(AnswerAddresses(*back, kTypeAAAA), (std::vector<std::string>{"::"}));
  EXPECT_TRUE(AnswersQuestion(*back, 7, "sub.example.test.", kTypeA));  // case differs
  // The question was sent with a final dot; the name asked for has none.
  EXPECT_TRUE(AnswersQuestion(*back, 7, "SUB.example.test", kTypeA));
}

TEST(DNSWire, MappedAAAABecomesIPv4) {
  Message m = Reply(1, "a.test.", kTypeAAAA);
  m.answers.push_back({"a.test.", kTypeAAAA, kClassIN, 1,
                       Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 7})});
  // An ordinary IPv6 address beside the mapped one shows that only the prefix decides the form.
  m.answers.push_back({"a.test.", kTypeAAAA, kClassIN, 1,
                       Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})});
  EXPECT_EQ(AnswerAddresses(m, kTypeAAAA),
            (std::vector<std::string>{"203.0.113.7", "2001:db8::1"}));
}

TEST(DNSWire, QuestionChecks) {
  // Each row but the first changes one thing in a matching reply, so a wrong result points at one
  // condition of AnswersQuestion.
  struct Case {
    const char* what;
    std::function<void(Message&)> change;
    bool ok;
  } cases[] = {
      {"as sent", [](Message&) {}, true},
      {"wrong id", [](Message& m) { m.id = 8; }, false},
      {"not a response", [](Message& m) { m.response = false; }, false},
      {"truncated", [](Message& m) { m.truncated = true; }, false},
      {"two questions", [](Message& m) { m.questions.push_back(m.questions[0]); }, false},
      {"no question", [](Message& m) { m.questions.clear(); }, false},
      {"other name", [](Message& m) { m.questions[0].name = "b.test."; }, false},
      {"other type", [](Message& m) { m.questions[0].type = kTypeAAAA; }, false},
      {"other class", [](Message& m) { m.questions[0].klass = 3; }, false},
      {"name in capitals", [](Message& m) { m.questions[0].name = "A.TEST."; }, true},
  };
  for (const Case& c : cases) {
    Message m = Reply(7, "a.test.", kTypeA);
    c.change(m);
    // The changed message goes over the wire, so the flags and the question count are tested as
    // Decode reads them.
    base::Result<Message> back = Decode(*Encode(m));
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(AnswersQuestion(*back, 7, "a.test.", kTypeA), c.ok) << c.what;
  }
}

TEST(DNSWire, CompressedNames) {
  // Header, question "a.test." at 12, an answer whose name points at it and
  // whose type is A.
  std::string wire = Bytes({0,    9,   0x81, 0x80, 0,   1,   0,   1, 0, 0,  0, 0,  //
                            1,    'a', 4,    't',  'e', 's', 't', 0, 0, 1,  0, 1,  //
                            0xc0, 12,  0,    1,    0,   1,   0,   0, 0, 60, 0, 4, 1, 2, 3, 4});
  base::Result<Message> m = Decode(wire);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->answers.size(), 1u);
  // The pointer 0xc0 12 leads back to the question's name. The type after the pointer is read
  // correctly only if the position returns behind those two bytes.
  EXPECT_EQ(m->answers[0].name, "a.test.");
  EXPECT_EQ(AnswerAddresses(*m, kTypeA), std::vector<std::string>{"1.2.3.4"});
  EXPECT_EQ(m->rcode, 0);

  // A pointer to itself, one forwards and one to a pointer loop are refused.
  std::string self = Bytes({0, 9, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1});
  // The pointer stands at byte 12 and names byte 12, which is not before itself.
  EXPECT_FALSE(Decode(self));
  std::string forward = Bytes({0, 9, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 18, 0, 1, 0, 1, 0});
  // Byte 18 exists and holds a valid root name, so only the direction of the pointer is at fault.
  EXPECT_FALSE(Decode(forward));
  std::string reserved = Bytes({0, 9, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 1, 0, 1});
  // 0x40 has the top bits 01, neither a plain length nor a pointer.
  EXPECT_FALSE(Decode(reserved));
}

TEST(DNSWire, MalformedMessages) {
  std::string good = *Encode(Reply(7, "a.test.", kTypeA));
  EXPECT_TRUE(Decode(good));
  EXPECT_FALSE(Decode(""));
  EXPECT_FALSE(Decode(good.substr(0, 11)));
  // The good message has 24 bytes. Cuts at 12 to 16 leave less than the 5 bytes a question needs;
  // later ones break off inside the name, type or class.
  for (size_t cut = 12; cut < good.size(); ++cut) EXPECT_FALSE(Decode(good.substr(0, cut))) << cut;
  // Counts larger than the message can hold.
  std::string many = good;
  // Bytes 6 and 7 are the answer count, now 65535, which would need at least 65535 * 11 bytes.
  many[6] = '\xff';
  many[7] = '\xff';
  EXPECT_FALSE(Decode(many));
  // A record whose data runs past the end.
  Message m = Reply(7, "a.test.", kTypeA);
  m.answers.push_back({"a.test.", kTypeA, kClassIN, 1, Bytes({1, 2, 3, 4})});
  std::string rec = *Encode(m);
  // The last four bytes are the address, so the fifth from the end is the low length byte. It now
  // claims 9 bytes where 4 remain.
  rec[rec.size() - 5] = 9;  // RDLENGTH low byte
  EXPECT_FALSE(Decode(rec));
  // An HTML page is no message.
  EXPECT_FALSE(Decode("<html><body>hello</body></html>"));
  // Trailing bytes are ignored.
  EXPECT_TRUE(Decode(good + "xyz"));
}

TEST(DNSWire, NameLongerThan255BytesInAReplyIsRefused) {
  std::string wire = Bytes({0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0});
  // Five labels of 1 + 50 bytes and the final zero make 256 bytes, one over the limit. Each label
  // alone is valid.
  for (int i = 0; i < 5; ++i) wire += static_cast<char>(50) + std::string(50, 'x');
  wire += Bytes({0, 0, 1, 0, 1});
  EXPECT_FALSE(Decode(wire));
}

TEST(DNSWire, Flags) {
  Message m = Reply(3, "a.test.", kTypeA);
  m.rcode = kRcodeNXDomain;
  m.authoritative = true;
  // Not zero, so a wrong shift of the four opcode bits would show.
  m.opcode = 2;
  base::Result<Message> back = Decode(*Encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rcode, kRcodeNXDomain);
  EXPECT_TRUE(back->authoritative);
  EXPECT_EQ(back->opcode, 2);
  EXPECT_TRUE(back->recursion_desired);
}

TEST(DNSWire, RcodeMnemonics) {
  struct Case {
    uint16_t code;
    const char* text;
  } cases[] = {{0, "NOERROR"},   {1, "FORMERR"},    {2, "SERVFAIL"}, {3, "NXDOMAIN"},
               {4, "NOTIMP"},    {5, "REFUSED"},    {6, "YXDOMAIN"}, {7, "YXRRSET"},
               {8, "NXRRSET"},   {9, "NOTAUTH"},    {10, "NOTZONE"}, {11, "DSOTYPENI"},
               {12, "RCODE 12"}, {15, "RCODE 15"},  {16, "BADSIG"},  {17, "BADKEY"},
               {18, "BADTIME"},  {19, "BADMODE"},   {20, "BADNAME"}, {21, "BADALG"},
               {22, "BADTRUNC"}, {23, "BADCOOKIE"}, {24, "RCODE 24"}};
  // 12, 15 and 24 stand for the gaps in the table, which fall back to the number.
  for (const Case& c : cases) EXPECT_EQ(RcodeText(c.code), c.text);
}

// Random bytes and random mutations of a good reply never crash the decoder.
TEST(DNSWire, HostileBytes) {
  Message m = Reply(7, "sub.example.test.", kTypeA);
  m.answers.push_back({"sub.example.test.", kTypeA, kClassIN, 1, Bytes({1, 2, 3, 4})});
  std::string good = *Encode(m);
  // The fixed seed gives the same sequence in every run, so a failure can be repeated.
  std::mt19937 rng(45);
  for (int i = 0; i < 20000; ++i) {
    std::string b = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    // Overwrites one to four random bytes; the new value may equal the old one.
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<char>(rng());
    // About every third message is also cut, to any length from empty to whole.
    if (rng() % 3 == 0) b.resize(rng() % (b.size() + 1));
    base::Result<Message> d = Decode(b);
    // A damaged message may still decode. Its answers are then walked as well, since their data
    // can have any length.
    if (d) (void)AnswerAddresses(*d, kTypeA);
  }
  SUCCEED();
}

TEST(DnsWireAnswers, RecordDataOfTheServedTypes) {
  // The lengths are given because several of these strings contain zero bytes, where a plain
  // literal would be cut.
  EXPECT_EQ(AData(std::string("\xc0\xa8\x05\x0f", 4)), std::string("\xc0\xa8\x05\x0f", 4));
  EXPECT_EQ(*NameData("ns.test."), std::string("\x02ns\x04test\x00", 9));
  EXPECT_EQ(*MXData(10, "mx.test."), std::string("\x00\x0a\x02mx\x04test\x00", 11));
  EXPECT_EQ(*TXTData({"ab", ""}), std::string("\x02" "ab\x00", 4));
  EXPECT_FALSE(TXTData({std::string(256, 'x')}));
  // Port 443 is 0x01bb, high byte first.
  EXPECT_EQ(*SRVData(1, 2, 443, "t.test."), std::string("\x00\x01\x00\x02\x01\xbb\x01t\x04test\x00", 14));
  EXPECT_FALSE(NameData("no-final-dot"));
}

TEST(DnsWireAnswers, CheckingDisabledFlagRoundTrips) {
  Message m;
  m.checking_disabled = true;
  auto wire = Encode(m);
  ASSERT_TRUE(wire);
  // Byte 3 is the low half of the flags; with nothing else set it holds this bit alone.
  EXPECT_EQ(static_cast<uint8_t>((*wire)[3]), 0x10);
  EXPECT_TRUE(Decode(*wire)->checking_disabled);
}

TEST(DnsWireAnswers, EDNS0SizeAndTruncation) {
  Message m;
  EXPECT_EQ(EDNS0UDPSize(m), 0);
  m.additionals.push_back(Record{".", kTypeOPT, 1232, 0, ""});
  EXPECT_EQ(EDNS0UDPSize(m), 1232);

  Message reply;
  reply.response = true;
  reply.questions.push_back({"big.test.", kTypeA, kClassIN});
  for (int i = 0; i < 40; i++) {
    // Each address holds its own index, so the test can tell which records were kept.
    reply.answers.push_back(Record{"big.test.", kTypeA, kClassIN, 0, std::string(4, static_cast<char>(i))});
  }
  auto whole = EncodeTruncated(reply, 65535);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(Decode(*whole)->truncated);
  EXPECT_EQ(Decode(*whole)->answers.size(), 40u);
  auto cut = EncodeTruncated(reply, 512);
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->size(), 512u);
  auto back = Decode(*cut);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->truncated);
  // Each record is 24 bytes behind a 26-byte head: 20 fit.
  EXPECT_EQ(back->answers.size(), 20u);
  // 26 + 20 * 24 = 506 bytes fit into 512, and one more record would make 530. The last one left
  // has index 19, so records were dropped from the end.
  EXPECT_EQ(back->answers.back().data, std::string(4, static_cast<char>(19)));
}

}  // namespace
}  // namespace tolv::dnswire

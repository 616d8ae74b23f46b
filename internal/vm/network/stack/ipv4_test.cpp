/*
 * Tests the packet functions and the reassembler against fixed byte strings, round trips and input
 * with one part damaged. Random data comes from fixed seeds, and the test of the reassembler's
 * time limit passes in its own times, so it needs no sleep.
 */
#include "internal/vm/network/stack/ipv4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace tolv::vm::network::stack {
namespace {

// Addresses and protocol are the same for each call, so id alone decides whether two fragments
// belong to one datagram in the reassembler.
IPv4Header Header(uint16_t id = 1) {
  IPv4Header h;
  h.id = id;
  h.protocol = kProtocolUDP;
  h.src = *netip::ParseIP("192.168.5.15");
  h.dst = *netip::ParseIP("192.168.5.2");
  return h;
}

TEST(Checksum, TheWorkedExampleOfTheStandard) {
  std::string data("\x00\x01\xf2\x03\xf4\xf5\xf6\xf7", 8);
  // The four words add up to 0x2ddf0; folding the carry gives 0xddf0 + 2 = 0xddf2, and its inverse
  // is 0x220d.
  EXPECT_EQ(ChecksumSum(data), 0xddf2);
  EXPECT_EQ(Checksum(data), 0x220d);
  // An odd length counts the last byte as the high half of a word.
  EXPECT_EQ(ChecksumSum(std::string("\x01", 1)), 0x0100);
}

TEST(Checksum, AgreesWithTheWordByWordSumAtEveryLengthAndStart) {
  // The sum as the standard defines it: big-endian words, carries folded.
  auto words = [](std::string_view d, uint32_t initial) {
    uint64_t sum = initial;
    for (size_t i = 0; i < d.size(); i += 2) {
      sum += static_cast<uint32_t>(static_cast<uint8_t>(d[i])) << 8;
      if (i + 1 < d.size()) sum += static_cast<uint8_t>(d[i + 1]);
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
  };
  std::string bytes;
  // A small generator with a fixed start, so a failure shows up again with the same bytes.
  uint32_t x = 12345;
  for (int i = 0; i < 80; i++) {
    x = x * 1103515245 + 12345;
    bytes += static_cast<char>(x >> 16);
  }
  // All ones force the most carries; all zeros check that a zero sum stays 0 and does not turn
  // into 0xffff.
  const std::string ones(64, '\xff'), zeros(64, '\0');
  for (std::string_view data : {std::string_view(bytes), std::string_view(ones), std::string_view(zeros)}) {
    // Three starts give unaligned loads, and lengths from 0 to 64 reach the 16-byte loop, the
    // 4-byte loop and each tail of 0 to 3 bytes.
    for (size_t start = 0; start < 3; start++) {
      for (size_t n = 0; start + n <= 64; n++) {
        std::string_view d = data.substr(start, n);
        // 0x2fffd is wider than 16 bits and so tests the folding after initial is added.
        for (uint32_t initial : {0u, 1u, 0xfffeu, 0x2fffdu}) {
          ASSERT_EQ(ChecksumSum(d, initial), words(d, initial)) << "start " << start << " length " << n;
        }
      }
    }
  }
}

TEST(IPv4, BuildsTheKnownHeaderAndParsesItBack) {
  IPv4Header h;
  h.dont_fragment = true;
  h.ttl = 64;
  h.protocol = kProtocolUDP;
  h.src = *netip::ParseIP("192.168.0.1");
  h.dst = *netip::ParseIP("192.168.0.199");
  // 0x73 is the total length, 115 bytes, which leaves 95 for the payload.
  std::string packet = BuildIPv4(h, std::string(0x73 - 20, 'u'));
  EXPECT_EQ(packet.substr(0, 20), std::string("\x45\x00\x00\x73\x00\x00\x40\x00\x40\x11\xb8\x61\xc0\xa8\x00\x01"
                                              "\xc0\xa8\x00\xc7",
                                              20));
  auto back = ParseIPv4(packet + std::string(6, '\0'));  // Ethernet padding is cut
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->header.dont_fragment);
  EXPECT_EQ(back->header.dst.String(), "192.168.0.199");
  EXPECT_EQ(back->payload, std::string(0x73 - 20, 'u'));

  std::string bad_sum = packet;
  bad_sum[10] = 0;
  std::string bad_len = packet;
  // Claims 0x7f = 127 bytes where 115 are present, so the length check refuses it before the
  // checksum is looked at.
  bad_len[3] = '\x7f';
  // The one-byte string is too short for a header, and 0x65 carries version 6.
  for (const std::string& bad : {std::string("\x45", 1), bad_sum, bad_len, "\x65" + packet.substr(1)}) {
    EXPECT_FALSE(ParseIPv4(bad));
  }
}

TEST(IPv4, FragmentsAndReassemblesTheLargestDatagramInAnyOrder) {
  // 65507 bytes of data and 8 of UDP header make 65515; with the IP header that is 65535, the
  // largest total length.
  std::string payload(65507 + 8, '\0');
  std::mt19937 rng(7);
  for (char& c : payload) c = static_cast<char>(rng());
  auto pieces = Fragment(Header(), payload, 1500);
  ASSERT_TRUE(pieces);
  // Each full piece carries 1480 bytes: 44 of them make 65120, and the 45th holds the remaining
  // 395.
  ASSERT_EQ(pieces->size(), 45u);
  for (const std::string& p : *pieces) EXPECT_LE(p.size(), 1500u);
  std::shuffle(pieces->begin(), pieces->end(), rng);
  Reassembler r;
  std::optional<IPv4Packet> whole;
  for (size_t i = 0; i < pieces->size(); i++) {
    auto f = ParseIPv4((*pieces)[i]);
    ASSERT_TRUE(f);
    whole = r.Add(std::move(*f));
    // Whatever the order, nothing may come back until the last missing piece is in.
    if (i + 1 < pieces->size()) EXPECT_FALSE(whole);
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->payload, payload);
  EXPECT_FALSE(whole->header.more_fragments);
  EXPECT_EQ(r.Pending(), 0u);

  // The flag matters only when the packet does not fit: the large one fails, the small one goes
  // out as a single piece.
  IPv4Header df = Header();
  df.dont_fragment = true;
  EXPECT_FALSE(Fragment(df, payload, 1500));
  EXPECT_EQ(Fragment(df, "small", 1500)->size(), 1u);
}

TEST(Reassembler, IsBoundedInCountTimeAndSize) {
  Reassembler r;
  auto t0 = Reassembler::Clock::time_point(std::chrono::seconds(1000));
  // With more_fragments set and no last piece to follow, each of these datagrams stays incomplete.
  auto first_piece = [](uint16_t id) {
    IPv4Packet p{Header(id), std::string(8, 'a')};
    p.header.more_fragments = true;
    return p;
  };
  // From the 65th id on, each new datagram evicts the oldest, so ids 36 to 99 remain.
  for (uint16_t id = 0; id < 100; id++) EXPECT_FALSE(r.Add(first_piece(id), t0 + std::chrono::milliseconds(id)));
  EXPECT_EQ(r.Pending(), 64u);
  // Each waits 30 s at most.
  IPv4Packet other = first_piece(500);
  // The newest of them started at 99 ms and is now 30.901 s old, so all 64 expire and only id 500
  // is held.
  EXPECT_FALSE(r.Add(other, t0 + std::chrono::seconds(31)));
  EXPECT_EQ(r.Pending(), 1u);
  // A piece reaching past 65,535 bytes is dropped.
  IPv4Packet huge{Header(600), std::string(1480, 'h')};
  // 64800 + 1480 = 66280 is beyond the limit of 65515, so no entry is made for id 600.
  huge.header.fragment_offset = 64800;
  EXPECT_FALSE(r.Add(huge, t0 + std::chrono::seconds(31)));
  EXPECT_EQ(r.Pending(), 1u);
  // A whole packet passes straight through.
  IPv4Packet plain{Header(700), "whole"};
  EXPECT_EQ(r.Add(plain)->payload, "whole");
}

TEST(UDP, ChecksumCoversThePseudoHeader) {
  auto src = *netip::ParseIP("192.168.5.15"), dst = *netip::ParseIP("192.168.5.2");
  std::string wire = BuildUDP({5353, 53, "query"}, src, dst);
  ASSERT_EQ(wire.size(), 13u);
  EXPECT_EQ(ChecksumSum(wire, PseudoHeaderSum(src, dst, kProtocolUDP, wire.size())), 0xffff);
  // The UDP length of 13 cuts off the three extra bytes before the checksum is verified.
  auto back = ParseUDP(wire + "pad", src, dst);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->src_port, 5353);
  EXPECT_EQ(back->dst_port, 53);
  EXPECT_EQ(back->payload, "query");
  // Another destination does not match the checksum; none sent is fine.
  EXPECT_FALSE(ParseUDP(wire, src, *netip::ParseIP("192.168.5.3")));
  std::string unsummed = wire;
  // With the field at zero the checksum is skipped, so even the wrong destination is accepted.
  unsummed[6] = unsummed[7] = 0;
  EXPECT_TRUE(ParseUDP(unsummed, src, *netip::ParseIP("192.168.5.3")));
  EXPECT_FALSE(ParseUDP(wire.substr(0, 7), src, dst));
}

TEST(ARP, RoundTripsAndRefusesOtherKinds) {
  ARPPacket req{1, std::string("\x52\x55\x55\x12\x34\x56", 6), *netip::ParseIP("192.168.5.15"), std::string(6, '\0'),
                *netip::ParseIP("192.168.5.2")};
  std::string wire = BuildARP(req);
  ASSERT_EQ(wire.size(), 28u);
  auto back = ParseARP(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->op, 1);
  EXPECT_EQ(back->sender_ip.String(), "192.168.5.15");
  EXPECT_EQ(back->target_ip.String(), "192.168.5.2");
  EXPECT_EQ(back->sender_mac, req.sender_mac);
  std::string other = wire;
  // Turns the protocol type 0x0800 into 0x0806, which is not IPv4.
  other[3] = 0x06;
  EXPECT_FALSE(ParseARP(other));
  EXPECT_FALSE(ParseARP(wire.substr(0, 27)));
}

TEST(ICMP, AnswersEchoRequestsOnly) {
  std::string req("\x08\x00\x00\x00\x12\x34\x00\x01", 8);
  req += "payload";
  // Bytes 2 and 3 are still zero here, as the sum requires. The message has 15 bytes, so the odd
  // last byte is covered too.
  uint16_t sum = Checksum(req);
  req[2] = static_cast<char>(sum >> 8);
  req[3] = static_cast<char>(sum & 0xff);
  auto reply = ICMPEchoReply(req);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[0], 0);
  // Only the type and the checksum may differ; identifier, sequence and data come back unchanged.
  EXPECT_EQ(reply->substr(4), req.substr(4));
  EXPECT_EQ(ChecksumSum(*reply), 0xffff);
  std::string corrupt = req;
  // Flips one bit of the data, so the sum is no longer 0xffff.
  corrupt[9] ^= 1;
  EXPECT_FALSE(ICMPEchoReply(corrupt));
  // The reply has a valid checksum and is refused for its type alone.
  EXPECT_FALSE(ICMPEchoReply(*reply));
}

}  // namespace
}  // namespace tolv::vm::network::stack

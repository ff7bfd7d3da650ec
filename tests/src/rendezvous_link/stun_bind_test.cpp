// The Binding codec from the side of whoever answers on the STUN port: only a
// well-formed success for our own transaction gives an address.
#include <gtest/gtest.h>

#include <vector>

#include "rendezvous_link/stun_bind.hpp"

namespace marivolte::rendezvous_link::stun {
namespace {

namespace asio = boost::asio;

const TransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

struct Attr {
  uint16_t type;
  std::vector<uint8_t> value;
};

void put16(std::vector<uint8_t>& m, size_t at, uint16_t v) {
  m[at] = static_cast<uint8_t>(v >> 8);
  m[at + 1] = static_cast<uint8_t>(v);
}

// A message of `type` with the attributes (padded) and, when asked, a
// FINGERPRINT over all of it.
std::vector<uint8_t> message(uint16_t type, const std::vector<Attr>& attrs, bool fingerprint,
                             const TransactionId& id = kId) {
  std::vector<uint8_t> m(20, 0);
  put16(m, 0, type);
  m[4] = 0x21, m[5] = 0x12, m[6] = 0xA4, m[7] = 0x42;
  std::copy(id.begin(), id.end(), m.begin() + 8);
  for (const auto& a : attrs) {
    const size_t at = m.size();
    m.resize(at + 4 + (a.value.size() + 3) / 4 * 4, 0);
    put16(m, at, a.type);
    put16(m, at + 2, static_cast<uint16_t>(a.value.size()));
    std::copy(a.value.begin(), a.value.end(), m.begin() + static_cast<long>(at) + 4);
  }
  if (fingerprint) {
    const size_t at = m.size();
    m.resize(at + 8, 0);
    put16(m, 2, static_cast<uint16_t>(m.size() - 20));
    put16(m, at, 0x8028);
    put16(m, at + 2, 4);
    const uint32_t f = crc32(std::span(m).first(at)) ^ 0x5354554e;
    for (int i = 0; i < 4; ++i) m[at + 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(f >> (24 - 8 * i));
  }
  put16(m, 2, static_cast<uint16_t>(m.size() - 20));
  return m;
}

// XOR-MAPPED-ADDRESS of [2001:db8::7]:40000 for kId, and MAPPED-ADDRESS of 192.0.2.9:3478.
std::vector<uint8_t> xor_v6() {
  std::vector<uint8_t> v{0, 2, 0, 0};
  const uint16_t port = 40000 ^ 0x2112;
  v[2] = static_cast<uint8_t>(port >> 8), v[3] = static_cast<uint8_t>(port);
  const auto ip = asio::ip::make_address_v6("2001:db8::7").to_bytes();
  const uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (size_t i = 0; i < 16; ++i) v.push_back(static_cast<uint8_t>(ip[i] ^ mask[i]));
  return v;
}
const std::vector<uint8_t> kMappedV4{0, 1, 0x0D, 0x96, 192, 0, 2, 9};

TEST(StunBind, RequestIsABindingWithItsFingerprint) {
  const auto req = binding_request(kId);
  const std::vector<uint8_t> expected = message(0x0001, {}, true);
  EXPECT_EQ(std::vector<uint8_t>(req.begin(), req.end()), expected);
  // The check value of the CRC-32 that FINGERPRINT uses.
  const std::string nine = "123456789";
  EXPECT_EQ(crc32(std::span(reinterpret_cast<const uint8_t*>(nine.data()), nine.size())), 0xCBF43926u);
}

TEST(StunBind, MappedAddressOfASuccess) {
  const auto want6 = kmr_common::SocketAddr{asio::ip::make_address("2001:db8::7"), 40000};
  const auto want4 = kmr_common::SocketAddr{asio::ip::make_address("192.0.2.9"), 3478};
  struct Case {
    const char* what;
    std::vector<uint8_t> m;
    kmr_common::SocketAddr want;
  };
  const Case cases[] = {
      {"xor, fingerprint", message(0x0101, {{0x0020, xor_v6()}}, true), want6},
      {"xor, no fingerprint", message(0x0101, {{0x0020, xor_v6()}}, false), want6},
      {"plain mapped", message(0x0101, {{0x0001, kMappedV4}}, true), want4},
      {"xor wins", message(0x0101, {{0x0001, kMappedV4}, {0x0020, xor_v6()}}, true), want6},
      {"optional unknown skipped", message(0x0101, {{0x8022, {'c', 'o', 't'}}, {0x0020, xor_v6()}}, true), want6},
  };
  for (const auto& c : cases) {
    auto r = binding_answer(c.m, kId);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(r->ip, c.want.ip) << c.what;
    EXPECT_EQ(r->port, c.want.port) << c.what;
  }
}

TEST(StunBind, AnythingElseGivesNoAddress) {
  auto good = message(0x0101, {{0x0020, xor_v6()}}, true);
  auto bad_fingerprint = good;
  ASSERT_EQ(good.size(), 52u);
  bad_fingerprint[51] ^= 1;
  auto bad_cookie = good;
  bad_cookie[4] = 0;
  auto long_length = good;
  long_length[3] = static_cast<uint8_t>(long_length[3] + 4);
  auto cut_attr = message(0x0101, {{0x0020, xor_v6()}}, false);
  cut_attr[23] = 0xFF;  // the attribute claims more than the message holds
  TransactionId other = kId;
  other[0] = 99;
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 19)},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 4)},
      {"length beyond the datagram", long_length},
      {"attribute beyond the message", cut_attr},
      {"wrong fingerprint", bad_fingerprint},
      {"fingerprint not last", message(0x0101, {{0x8028, {0, 0, 0, 0}}, {0x0020, xor_v6()}}, false)},
      {"no magic cookie", bad_cookie},
      {"another transaction", message(0x0101, {{0x0020, xor_v6()}}, true, other)},
      {"an error answer", message(0x0111, {{0x0009, {0, 0, 4, 0}}}, true)},
      {"a request", message(0x0001, {{0x0020, xor_v6()}}, true)},
      {"channel data bits", [&] { auto m = good; m[0] |= 0x40; return m; }()},
      {"required unknown", message(0x0101, {{0x0020, xor_v6()}, {0x0006, {'u', 's', 'e', 'r'}}}, true)},
      {"no address", message(0x0101, {}, true)},
      {"address of a bad family", message(0x0101, {{0x0020, {0, 3, 0, 0, 1, 2, 3, 4}}}, true)},
      {"v6 family, v4 length", message(0x0101, {{0x0020, {0, 2, 0, 0, 1, 2, 3, 4}}}, true)},
  };
  for (const auto& [what, m] : cases) EXPECT_FALSE(binding_answer(m, kId).ok()) << what;
}

}  // namespace
}  // namespace marivolte::rendezvous_link::stun

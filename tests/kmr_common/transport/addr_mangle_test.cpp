/*
 * Checks the packed form of socket addresses against fixed bytes, then that decoding restores the
 * address whatever time value went into encoding. IPv4 gives a short form that varies with that
 * value, and IPv6 gives 18 bytes, the address and then the port with its low byte first.
 */
#include "kmr_common/transport/addr_mangle.hpp"

#include <gtest/gtest.h>

namespace kmr_common {
namespace {

// Dereferences the parse result directly, so the text must be a valid address with a port.
SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

TEST(AddrMangle, KnownVectors) {
  struct Case {
    const char* addr;
    uint32_t tm;
    const char* hex;
  } cases[] = {
      {"192.0.2.7:21116", 305419896, "f4a8f0ac682470ae6c32"},
      {"10.1.2.3:443", 0, "bb010000000014020406"},
      {"0.0.0.0:0", 0, ""},
      {"[::ffff:192.0.2.7]:21116", 305419896, "f4a8f0ac682470ae6c32"},
      {"[::1]:5", 99, "000000000000000000000000000000010500"},
      {"[2001:db8::1]:21118", 99, "20010db80000000000000000000000017e52"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddrMangle::encode_at(addr(c.addr), c.tm).hex(), c.hex) << c.addr;
}

TEST(AddrMangle, DecodeGivesBackTheAddressAtAnyTime) {
  for (const char* a : {"192.0.2.7:21116", "10.1.2.3:443", "255.255.255.255:65535", "0.0.0.0:0"}) {
    for (uint32_t tm : {0u, 1u, 305419896u, 0xFFFFFFFFu, 0xFFFFu}) {
      auto m = AddrMangle::encode_at(addr(a), tm);
      // decode gets nothing but the bytes, so an IPv4 form has to stay shorter than the 18 bytes
      // of IPv6.
      EXPECT_LE(m.size(), 11u);
      EXPECT_EQ(AddrMangle::decode(m.span()), addr(a)) << a << " tm=" << tm;
    }
  }
  EXPECT_EQ(AddrMangle::decode(AddrMangle::encode(addr("192.0.2.7:1")).span()), addr("192.0.2.7:1"));
  // Mapped IPv6 comes back as plain IPv4; real IPv6 as itself.
  EXPECT_EQ(AddrMangle::decode(AddrMangle::encode_at(addr("[::ffff:192.0.2.7]:5"), 7).span()), addr("192.0.2.7:5"));
  EXPECT_EQ(AddrMangle::decode(AddrMangle::encode_at(addr("[2001:db8::1]:9"), 7).span()), addr("[2001:db8::1]:9"));
}

TEST(AddrMangle, OddLengthsDecodeToUnspecified) {
  // Lengths on both sides of 18 and one far above; empty input is different and means the zero
  // IPv4 address.
  for (size_t len : {17u, 19u, 40u}) {
    std::vector<uint8_t> b(len, 0xab);
    EXPECT_EQ(AddrMangle::decode(b), addr("[::]:0")) << len;
  }
  EXPECT_EQ(AddrMangle::decode({}), addr("0.0.0.0:0"));
}

}  // namespace
}  // namespace kmr_common

// Rendezvous records: a round trip of every record kind through the generated samples.
#include <gtest/gtest.h>

#include <string>

#include "kmr_common/rendezvous.hpp"
#include "kmr_common/rendezvous_samples.hpp"

namespace {

class RendezvousRoundTrip : public ::testing::TestWithParam<kmr_proto::testing::SampleCase> {};

// The sample does the work and reports through its Status; streaming the error shows which step
// failed for the record kind named in the test.
TEST_P(RendezvousRoundTrip, WriteParseEqual) {
  kmr_common::Status s = GetParam().run();
  EXPECT_TRUE(s.ok()) << s.error();
}

INSTANTIATE_TEST_SUITE_P(Samples, RendezvousRoundTrip, ::testing::ValuesIn(kmr::samples::rendezvous_sample_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// With no union member set there is nothing to write, and zero bytes must read back as a valid
// message with no member, not as an error.
TEST(RendezvousMessage, EmptyEncodesToNothing) {
  auto bytes = kmr::RendezvousMessage().write_to_bytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(bytes->empty());
  auto back = kmr::RendezvousMessage::parse_from_bytes(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->union_case(), kmr::RendezvousMessage::UnionCase::kNone);
}

}  // namespace

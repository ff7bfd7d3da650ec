/*
 * Runs each generated sample of the test schema as its own named test; a sample's run() yields a
 * Status, and its error text is printed on failure.
 */
#include <gtest/gtest.h>

#include "kmr_test/test_schema_samples.hpp"

namespace {

class TestSchemaRoundTrip : public ::testing::TestWithParam<kmr_proto::testing::SampleCase> {};

TEST_P(TestSchemaRoundTrip, WriteParseEqual) {
  kmr_common::Status s = GetParam().run();
  EXPECT_TRUE(s.ok()) << s.error();
}

INSTANTIATE_TEST_SUITE_P(Samples, TestSchemaRoundTrip, ::testing::ValuesIn(kmr_test::samples::test_schema_sample_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

/*
 * Pins down the line's constants, the range checks of the number types and the exact text that the
 * output helpers build, each against literal values.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "concurrency/range.hpp"
#include "output/text_output.hpp"
#include "railroad.hpp"

namespace railroad {
namespace {

TEST(LineModel, ConstantsAreAsTheLineIs) {
  time_span_t sum;
  for (const time_span_t t : travel_times) sum = sum + t;
  EXPECT_EQ(sum, milliseconds(32000));
  for (const auto& s : stops) EXPECT_EQ(s.size(), 7U);
  EXPECT_EQ(std::string_view(stop(address_t::PADOVA).data(), 7), "PADOVA ");
  EXPECT_EQ(capacity.value(), 4);
}

TEST(Range, ErrorNamesValueAndRange) {
  try {
    (void)load_t(9);
    FAIL();
  } catch (const range_error_t& e) {
    EXPECT_STREQ(e.what(), "load 9 out of range 0 .. 8");
  }
  // Zero itself is accepted, so the throw comes from the subtraction, whose result of -1 falls
  // below the range.
  EXPECT_THROW((void)(load_t(0) - 1), range_error_t);
  EXPECT_THROW((void)traveler_id_t(0), range_error_t);
}

TEST(TextOutput, JoinAndNumberImage) {
  EXPECT_EQ(output::number_image(1).view(), " 1");
  EXPECT_EQ(output::number_image(0).view(), " 0");
  // The leading blank stands before a minus sign too.
  EXPECT_EQ(output::number_image(INT64_MIN).view(), " -9223372036854775808");
  EXPECT_EQ(output::number_image(INT64_MAX).view(), " 9223372036854775807");
  // Two blanks precede 42: one pads MESTRE to seven characters, the other leads the number's
  // image.
  const auto t = output::join("ab", stop(address_t::MESTRE), output::number_image(42));
  EXPECT_EQ(t.view(), "abMESTRE  42");
}

}  // namespace
}  // namespace railroad

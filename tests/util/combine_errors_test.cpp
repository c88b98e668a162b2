// Combine: none, one or several errors into one.
#include <gtest/gtest.h>

#include "util/combine_errors.hpp"

namespace lumora::util {
namespace {

TEST(Combine, DropsAbsentErrorsAndJoinsTheRestByLines) {
  const Error a = Error::New("first");
  const Error b = Error::New("second");
  EXPECT_FALSE(Combine({}));
  EXPECT_FALSE(Combine({std::nullopt, std::nullopt}));

  auto one = Combine({std::nullopt, a, std::nullopt});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Message(), "first");
  EXPECT_TRUE(one->Is(a));  // a single error is given back itself

  auto two = Combine({a, std::nullopt, b, Error::New("third")});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Message(), "first\nsecond\nthird");
}

}  // namespace
}  // namespace lumora::util

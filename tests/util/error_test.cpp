/*
 * Checks the Error type: chained wrapping, identity-based Is, the Detailed stack text, system
 * codes carried through wraps, and Result holding either a value or an error.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace lumora {
namespace {

// noinline keeps makeLeaf as its own stack frame, so its name can be found in Detailed().
[[gnu::noinline]] Error makeLeaf() { return Error::New("leaf failure"); }

TEST(Error, WrapsAsMessageColonCauseAndKeepsTheCause) {
  const Error leaf = makeLeaf();
  const Error wrapped = leaf.Wrap("middle").Wrap("outer");
  EXPECT_EQ(wrapped.Message(), "outer: middle: leaf failure");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "middle: leaf failure");
  EXPECT_TRUE(wrapped.Is(leaf));
  // Is compares identity, not text: a fresh error with the same message does not match.
  EXPECT_FALSE(wrapped.Is(Error::New("leaf failure")));  // same text, other identity
  EXPECT_FALSE(leaf.Is(wrapped));
}

TEST(Error, DetailedFormShowsTheMessageThenFunctionAndFileLinePerFrame) {
  const std::string detailed = makeLeaf().Wrap("outer").Detailed();
  // rfind(..., 0) returning 0 means the detailed text starts with the message.
  EXPECT_EQ(detailed.rfind("outer: leaf failure\n", 0), 0u) << detailed;
  EXPECT_NE(detailed.find("makeLeaf"), std::string::npos) << detailed;
  EXPECT_NE(detailed.find("\n\t"), std::string::npos) << detailed;
  EXPECT_NE(detailed.find("error_test.cpp:"), std::string::npos) << detailed;
}

TEST(Error, KeepsTheInnermostSystemCode) {
  auto ec = boost::system::error_code(ENOENT, boost::system::system_category());
  const Error e = Error::FromCode(ec).Wrap("could not read file x");
  // Wrap keeps the innermost code, and the message becomes the wrap text, ": ", then the code's
  // own message.
  EXPECT_EQ(e.Code(), ec);
  EXPECT_EQ(e.Message(), "could not read file x: " + ec.message());
}

TEST(Error, ResultCarriesAValueOrAnError) {
  Result<int> ok = 3;
  Result<int> bad = Error::New("nope");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "nope");
  // A default-constructed Result<void> counts as success.
  Result<void> none;
  EXPECT_TRUE(none);
}

}  // namespace
}  // namespace lumora

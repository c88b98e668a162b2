// TLS version names, their parsing, and the version range a configured list gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/tls_constants/tls_version.hpp"

namespace lumora::util::tls {
namespace {

// The five known constants have names, and Unspecified or any other number prints as "Not
// specified".
TEST(TLSVersion, HasItsTextForm) {
  struct Case { TLSVersion v; const char* want; };
  const Case cases[] = {{Unspecified, "Not specified"}, {TLSv10, "TLSv1"}, {TLSv11, "TLSv1.1"},
                        {TLSv12, "TLSv1.2"},           {TLSv13, "TLSv1.3"}, {0x0300, "Not specified"},
                        {0x0305, "Not specified"},     {0xFFFF, "Not specified"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(String(c.v), c.want);
  }
  // The constants hold the raw protocol numbers, 769 for TLSv10 and 772 for TLSv13.
  EXPECT_EQ(TLSv10, 769);
  EXPECT_EQ(TLSv13, 772);
}

// Names match in any letter case but are not trimmed, and "TLSv1.0" is no alias of "TLSv1". The
// error quotes the input lowercased, keeping a leading space, so an empty name leaves two spaces.
TEST(TLSVersionString, MatchesNamesInAnyCase) {
  struct Case { const char* name; std::string want; };
  const Case cases[] = {
      {"TLSv1", "TLSv1"},       {"tlsv1.1", "TLSv1.1"},   {"TLSv1.2", "TLSv1.2"},
      {"TLSV1.3", "TLSv1.3"},   {"tLsV1.2", "TLSv1.2"},
      {"TLSv1.4", "TLS version tlsv1.4 is not supported"},
      {"SSLv3", "TLS version sslv3 is not supported"},
      {"", "TLS version  is not supported"},
      {" TLSv1.2", "TLS version  tlsv1.2 is not supported"},
      {"TLSv1.0", "TLS version tlsv1.0 is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TLSVersionString(c.name);
    EXPECT_EQ(got ? String(*got) : got.error().Message(), c.want);
  }
}

// Reduces a parse to "Min/Max" or to the error text, so each case is a single expected string.
std::string rangeText(const std::vector<std::string>& names) {
  auto r = ParseTLSVersionRange(names);
  return r ? String(r->Min) + "/" + String(r->Max) : r.error().Message();
}

// The range runs from the highest listed version down through the unbroken run of listed versions
// directly below it. A version below a gap is dropped: TLSv1 with TLSv1.3 gives only TLSv1.3.
// Order and duplicates do not matter. Any bad name fails the whole list with the hint followed by
// every error, one per line.
TEST(ParseTLSVersionRange, GivesTheRunBelowTheHighestListedVersion) {
  struct Case { std::vector<std::string> names; std::string want; };
  const std::string hint = "Errors parsing TLS versions. Example of a valid format: [\"TLSv1.1\", \"TLSv1.2\"]: ";
  const Case cases[] = {
      {{"TLSv1.2", "TLSv1.3"}, "TLSv1.2/TLSv1.3"},
      {{"TLSv1", "TLSv1.3"}, "TLSv1.3/TLSv1.3"},  // TLSv1 lies below the gap
      {{"TLSv1.1", "TLSv1.2"}, "TLSv1.1/TLSv1.2"},
      {{"TLSv1.2", "TLSv1.1"}, "TLSv1.1/TLSv1.2"},
      {{"TLSv1.3"}, "TLSv1.3/TLSv1.3"},
      {{"TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"}, "TLSv1/TLSv1.3"},
      {{"TLSv1", "TLSv1.2", "TLSv1.2"}, "TLSv1.2/TLSv1.2"},
      {{"TLSv1", "TLSv1.1"}, "TLSv1/TLSv1.1"},
      {{"TLSv1.4", "SSLv3"},
       hint + "TLS version tlsv1.4 is not supported\nTLS version sslv3 is not supported"},
      {{"TLSv1.2", "nope"}, hint + "TLS version nope is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(rangeText(c.names), c.want);
  }
}

TEST(ParseTLSVersionStrings, KeepsWhatParsedBesideTheErrors) {
  // Parsing continues past a bad name: valid versions are kept in input order beside the error,
  // and a clean or empty list has no error.
  auto got = ParseTLSVersionStrings({"TLSv1.3", "bad", "tlsv1.1"});
  EXPECT_EQ(got.Versions, (std::vector<TLSVersion>{TLSv13, TLSv11}));
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->Message(), "TLS version bad is not supported");
  EXPECT_FALSE(ParseTLSVersionStrings({"TLSv1.2"}).Err);
  EXPECT_FALSE(ParseTLSVersionStrings({}).Err);
}

// An empty list leaves both bounds Unspecified, and a number outside the known versions is
// ignored, so the range comes from TLSv12 alone.
TEST(GetMinAndMaxSupportedVersions, IgnoresUnknownNumbersAndEmptyLists) {
  auto empty = GetMinAndMaxSupportedVersions({});
  EXPECT_EQ(empty.Min, Unspecified);
  EXPECT_EQ(empty.Max, Unspecified);
  auto odd = GetMinAndMaxSupportedVersions({0x0305, TLSv12});
  EXPECT_EQ(odd.Min, TLSv12);
  EXPECT_EQ(odd.Max, TLSv12);
}

}  // namespace
}  // namespace lumora::util::tls

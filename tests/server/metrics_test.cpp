// The metrics registry's text exposition format.
#include "server/metrics.hpp"

#include <gtest/gtest.h>

namespace lumora::server {
namespace {

// Expected text: families sorted by name, and a family with no series (c_gauge) left out entirely.
// Series are ordered by their values in declared label order, but labels print sorted by name.
// Histogram buckets are cumulative up to +Inf, and quotes are escaped.
TEST(MetricsRegistry, ExposesSortedFamiliesAndSeriesWithHelpAndType) {
  MetricsRegistry reg;
  auto c = std::make_shared<CounterVec>("b_total", "Counts \"b\".", std::vector<std::string>{"path", "code"});
  auto h = std::make_shared<HistogramVec>("a_seconds", "Times.", std::vector<std::string>{"path"},
                                          std::vector<double>{0.1, 1});
  auto empty = std::make_shared<GaugeVec>("c_gauge", "Unused.", std::vector<std::string>{});
  ASSERT_TRUE(reg.Register(c));
  ASSERT_TRUE(reg.Register(h));
  ASSERT_TRUE(reg.Register(empty));
  // Registering the same collector a second time is refused.
  EXPECT_FALSE(reg.Register(c));
  c->With({"/y", "200"}).Inc();
  c->With({"/x\"", "404"}).Add(2);
  h->With({"/p"}).Observe(0.5);
  EXPECT_EQ(reg.Gather(),
            "# HELP a_seconds Times.\n# TYPE a_seconds histogram\n"
            "a_seconds_bucket{path=\"/p\",le=\"0.1\"} 0\na_seconds_bucket{path=\"/p\",le=\"1\"} 1\n"
            "a_seconds_bucket{path=\"/p\",le=\"+Inf\"} 1\na_seconds_sum{path=\"/p\"} 0.5\n"
            "a_seconds_count{path=\"/p\"} 1\n"
            "# HELP b_total Counts \"b\".\n# TYPE b_total counter\n"
            "b_total{code=\"404\",path=\"/x\\\"\"} 2\nb_total{code=\"200\",path=\"/y\"} 1\n");
}

// With a limit of 3, the first three distinct paths keep their label. Later new paths become
// "other", while an already-seen path such as "/a" keeps its own.
TEST(PathLabelLimiter, NewPathsBeyondTheLimitCountAsOther) {
  PathLabelLimiter limiter(3);
  std::string got;
  for (const char* p : {"/a", "/b", "/c", "/d", "/a", "/e"}) got += limiter.Label(p) + " ";
  EXPECT_EQ(got, "/a /b /c other /a other ");
}

}  // namespace
}  // namespace lumora::server

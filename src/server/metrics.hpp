// A small metrics registry of our own: counter, gauge and histogram vectors with labels, and the
// Prometheus text exposition format (0.0.4). One process-wide registry holds every metric.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/handler.hpp"

namespace lumora::server {

// An atomic double (C++20 atomic<double> has fetch_add).
class Counter {
 public:
  void Inc() { Add(1); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

inline const std::vector<double> DefBuckets{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};

class Histogram {
 public:
  explicit Histogram(const std::vector<double>& upperBounds);
  void Observe(double v);
  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per upper bound
    std::uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Snap() const;
  const std::vector<double>& UpperBounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // not cumulative
  std::atomic<std::uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// Anything the registry can gather: writes its families in the text format.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::string Name() const = 0;  // the family name; sort key and identity in the registry
  virtual std::string Expose() const = 0;  // "" when it has no series
};

// A family of one kind with fixed label names; series are made on first use and never removed.
template <class M>
class MetricVec : public Collector {
 public:
  MetricVec(std::string name, std::string help, std::vector<std::string> labels,
            std::vector<double> buckets = DefBuckets);
  // The series for these label values (in the order of the label names).
  M& With(const std::vector<std::string>& values);
  std::string Name() const override { return name_; }
  std::string Expose() const override;
  std::size_t SeriesCount() const;

 private:
  std::string name_, help_;
  std::vector<std::string> labels_;
  std::vector<double> buckets_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> series_;  // ordered: exposition is sorted
};

using CounterVec = MetricVec<Counter>;
using GaugeVec = MetricVec<Gauge>;
using HistogramVec = MetricVec<Histogram>;

class MetricsRegistry {
 public:
  // false when a collector of that name is registered already.
  bool Register(std::shared_ptr<Collector> c);
  bool Unregister(const std::string& name);
  // Every family with at least one series, sorted by name.
  std::string Gather() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Collector>> collectors_;
};

// The process-wide registry, with the standard process metrics registered.
MetricsRegistry& DefaultRegistry();

// The scrape handler over the default registry: counts its own scrapes by code
// ("promhttp_metric_handler_requests_total") and those in progress; gzip when accepted.
Handler MetricsHandler();

// Request metrics of the API: the counter layer (outside) and the timer layer (inside).
Handler httpCounterPromMiddleware(Handler next);
Handler httpDurationPromMiddleware(Handler next);
// Registers the request counter in the default registry (fatal when registered already) and gives
// the operation that takes it out again.
std::function<void()> RegisterRequestsTotal();
// The "path" label: the path itself for the first max distinct paths, then "other", so that a
// client cannot grow the registry without bound.
class PathLabelLimiter {
 public:
  explicit PathLabelLimiter(std::size_t max) : max_(max) {}
  std::string Label(const std::string& path);

 private:
  std::mutex mu_;
  std::size_t max_;
  std::set<std::string, std::less<>> seen_;
};
inline constexpr std::size_t maxPathSeries = 10000;
// The process-wide limiter of the request metrics.
std::string BoundedPathLabel(const std::string& path);

}  // namespace lumora::server

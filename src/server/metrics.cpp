// The registry, the text exposition format, the process metrics and the request metric layers.
#include "server/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>

#include "server/compression.hpp"
#include "server/fatal.hpp"
#include "server/http/message.hpp"

namespace lumora::server {

namespace {

// Numbers as the exposition format expects: integers without a fraction, "+Inf".
std::string formatValue(double v) {
  // Infinities and NaN get the exposition spellings. A whole number below 1e15 in magnitude prints
  // without a fraction, so 3.0 becomes "3"; anything else takes fmt's shortest round-trip form, so
  // 0.25 stays "0.25".
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
  return fmt::format("{}", v);
}

// HELP text is not quoted, so only backslash and newline need escaping.
std::string escapeHelp(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

// Label values sit inside double quotes, so a double quote is escaped as well as backslash and
// newline.
std::string escapeLabel(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  return out;
}

// {a="x",b="y"} with the pairs sorted by label name; extra (such as le) goes last.
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      const std::string& extraName = "", const std::string& extraValue = "") {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < names.size(); ++i) pairs.emplace_back(names[i], values[i]);
  // Sorting by name gives every series one fixed label order. For names {"path","method"} with
  // values {"/x","get"}, the output is {method="get",path="/x"}. The extra pair is appended after
  // the sort, so "le" always comes last.
  std::sort(pairs.begin(), pairs.end());
  if (!extraName.empty()) pairs.emplace_back(extraName, extraValue);
  if (pairs.empty()) return "";
  std::string out = "{";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ",";
    out += pairs[i].first + "=\"" + escapeLabel(pairs[i].second) + "\"";
  }
  return out + "}";
}

// Only Counter, Gauge and Histogram have a type name. These are the three kinds instantiated
// below.
template <class M>
const char* typeName();
template <>
const char* typeName<Counter>() { return "counter"; }
template <>
const char* typeName<Gauge>() { return "gauge"; }
template <>
const char* typeName<Histogram>() { return "histogram"; }

// Only a histogram takes the bucket bounds; counters and gauges ignore them.
template <class M>
std::unique_ptr<M> makeMetric(const std::vector<double>&) { return std::make_unique<M>(); }
template <>
std::unique_ptr<Histogram> makeMetric<Histogram>(const std::vector<double>& b) { return std::make_unique<Histogram>(b); }

void exposeSeries(std::string& out, const std::string& name, const std::vector<std::string>& labels,
                  const std::vector<std::string>& values, const Counter& c) {
  out += name + labelText(labels, values) + " " + formatValue(c.Value()) + "\n";
}
void exposeSeries(std::string& out, const std::string& name, const std::vector<std::string>& labels,
                  const std::vector<std::string>& values, const Gauge& g) {
  out += name + labelText(labels, values) + " " + formatValue(g.Value()) + "\n";
}
void exposeSeries(std::string& out, const std::string& name, const std::vector<std::string>& labels,
                  const std::vector<std::string>& values, const Histogram& h) {
  // Each bucket line shows the running total up to its bound. The "+Inf" bucket line and _count
  // both show the total number of observations, which includes values above every bound.
  auto snap = h.Snap();
  for (std::size_t i = 0; i < h.UpperBounds().size(); ++i)
    out += name + "_bucket" + labelText(labels, values, "le", formatValue(h.UpperBounds()[i])) + " " +
           std::to_string(snap.cumulative[i]) + "\n";
  out += name + "_bucket" + labelText(labels, values, "le", "+Inf") + " " + std::to_string(snap.count) + "\n";
  out += name + "_sum" + labelText(labels, values) + " " + formatValue(snap.sum) + "\n";
  out += name + "_count" + labelText(labels, values) + " " + std::to_string(snap.count) + "\n";
}

// Standard process figures, read from /proc at each scrape.
class ProcessCollector final : public Collector {
 public:
  std::string Name() const override { return "process_"; }
  std::string Expose() const override {
    std::string out;
    auto family = [&](const char* name, const char* type, const char* help, double v) {
      out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, formatValue(v));
    };
    // The stat times are in clock ticks and the resident size is in pages. These two values
    // convert them to seconds and bytes.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces) start at field 3.
    std::vector<std::string> f;
    // The command name in parentheses may hold spaces or ")", so parsing starts after the last
    // ")". The text after ") " begins with field 3, so field n sits at index n-3.
    if (auto close = stat.rfind(')'); close != std::string::npos) {
      std::istringstream in(stat.substr(close + 2));
      for (std::string w; in >> w;) f.push_back(w);
    }
    // A field missing from a short or unreadable stat file reads as 0 rather than failing the
    // scrape.
    auto field = [&](std::size_t n) { return n - 3 < f.size() ? std::atof(f[n - 3].c_str()) : 0.0; };
    // Fields 14 and 15 are user and system time in ticks.
    family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
           (field(14) + field(15)) / ticks);
    std::size_t fds = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++fds;
      closedir(d);
      // The directory stream opened just above shows up as one of the listed descriptors, so it is
      // not counted.
      if (fds > 0) --fds;  // the one opendir holds
    }
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    family("process_max_fds", "gauge", "Maximum number of open file descriptors.", static_cast<double>(lim.rlim_cur));
    family("process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(fds));
    family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", field(24) * page);
    // Field 22 is the start time in ticks after boot. Adding it to the boot time from /proc/stat
    // gives seconds since the epoch.
    double bootTime = 0;
    {
      std::ifstream procStat("/proc/stat");
      for (std::string line; std::getline(procStat, line);)
        if (line.starts_with("btime ")) bootTime = std::atof(line.c_str() + 6);
    }
    family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
           bootTime + field(22) / ticks);
    // Field 23 is already in bytes, while field 24 used above is in pages.
    family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", field(23));
    return out;
  }
};

// This is created once and not registered here. RegisterRequestsTotal adds it to the registry and
// can take it out again.
std::shared_ptr<CounterVec> requestsTotal() {
  static auto c = std::make_shared<CounterVec>(
      "lumora_http_requests_total", "Total number of requests by HTTP status code, method and endpoint.",
      std::vector<std::string>{"code", "method", "path"});
  return c;
}

std::shared_ptr<HistogramVec> httpDuration() {
  // The family is built and registered in the same one-time initialisation, so a second
  // registration under this name is fatal.
  static auto h = [] {
    auto v = std::make_shared<HistogramVec>("lumora_http_duration_seconds", "Duration of HTTP requests.",
                                            std::vector<std::string>{"path"});
    if (!DefaultRegistry().Register(v))
      Fatal(Error::New("duplicate metrics collector registration attempted: lumora_http_duration_seconds"));
    return v;
  }();
  return h;
}

const std::unordered_set<std::string> allowedMethods{"GET",     "POST",    "PUT",   "DELETE", "HEAD",
                                                     "PATCH",   "OPTIONS", "CONNECT", "TRACE", "NOTIFY"};

// Casting to unsigned char keeps toupper and tolower defined for bytes above 0x7F.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Histogram::Histogram(const std::vector<double>& upperBounds)
    : bounds_(upperBounds), buckets_(new std::atomic<std::uint64_t>[upperBounds.size()]) {
  // Observe's binary search depends on the bounds being in ascending order.
  for (std::size_t i = 0; i < bounds_.size(); ++i) buckets_[i] = 0;
}

void Histogram::Observe(double v) {
  // lower_bound finds the first bound not below v. With the default bounds, 0.007 lands in the
  // 0.01 bucket and 0.01 does too. A value above 10 lands in no bucket but still counts in the sum
  // and count.
  auto it = std::lower_bound(bounds_.begin(), bounds_.end(), v);  // v <= bound counts in that bucket
  if (it != bounds_.end()) buckets_[static_cast<std::size_t>(it - bounds_.begin())].fetch_add(1);
  sum_.fetch_add(v);
  count_.fetch_add(1);
}

Histogram::Snapshot Histogram::Snap() const {
  Snapshot s;
  s.count = count_.load();
  s.sum = sum_.load();
  // Buckets are stored per range. A snapshot turns them into running totals, so counts {2,0,3}
  // become {2,2,5}.
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    acc += buckets_[i].load();
    s.cumulative.push_back(acc);
  }
  return s;
}

template <class M>
MetricVec<M>::MetricVec(std::string name, std::string help, std::vector<std::string> labels,
                        std::vector<double> buckets)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), buckets_(std::move(buckets)) {}

template <class M>
M& MetricVec<M>::With(const std::vector<std::string>& values) {
  std::lock_guard lock(mu_);
  // operator[] inserts an empty slot for new label values, and the metric is made on that first
  // use. Series are never erased and each is held by unique_ptr, so the returned reference stays
  // valid while the vector lives.
  auto& slot = series_[values];
  if (!slot) slot = makeMetric<M>(buckets_);
  return *slot;
}

template <class M>
std::size_t MetricVec<M>::SeriesCount() const {
  std::lock_guard lock(mu_);
  return series_.size();
}

template <class M>
std::string MetricVec<M>::Expose() const {
  std::lock_guard lock(mu_);
  // A family with no series writes nothing, not even HELP and TYPE, so Gather leaves it out.
  if (series_.empty()) return "";
  std::string out = "# HELP " + name_ + " " + escapeHelp(help_) + "\n# TYPE " + name_ + " " + typeName<M>() + "\n";
  for (const auto& [values, m] : series_) exposeSeries(out, name_, labels_, values, *m);
  return out;
}

// The member definitions live only in this file, so these three kinds are the only ones other
// files can use.
template class MetricVec<Counter>;
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;

bool MetricsRegistry::Register(std::shared_ptr<Collector> c) {
  std::lock_guard lock(mu_);
  // The name from Name() is the key. A second collector with the same name is rejected and the
  // first one is kept.
  return collectors_.emplace(c->Name(), std::move(c)).second;
}

bool MetricsRegistry::Unregister(const std::string& name) {
  std::lock_guard lock(mu_);
  return collectors_.erase(name) > 0;
}

std::string MetricsRegistry::Gather() const {
  // The collectors are copied out under the lock and exposed after it is released. A slow Expose,
  // such as the /proc reads, therefore does not block Register or Unregister. A collector
  // unregistered in the meantime is kept alive by its copied pointer until this scrape ends.
  std::vector<std::shared_ptr<Collector>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, c] : collectors_) all.push_back(c);
  }
  std::string out;
  for (auto& c : all) out += c->Expose();
  return out;
}

namespace {

std::shared_ptr<CounterVec> scrapesTotal() {
  static auto c = std::make_shared<CounterVec>("promhttp_metric_handler_requests_total",
                                               "Total number of scrapes by HTTP status code.",
                                               std::vector<std::string>{"code"});
  return c;
}

std::shared_ptr<GaugeVec> scrapesInFlight() {
  static auto g = std::make_shared<GaugeVec>("promhttp_metric_handler_requests_in_flight",
                                             "Current number of scrapes being served.", std::vector<std::string>{});
  return g;
}

}  // namespace

MetricsRegistry& DefaultRegistry() {
  // The one-time static initialisation builds the registry exactly once, even under concurrent
  // first calls.
  static MetricsRegistry* r = [] {
    auto* reg = new MetricsRegistry();  // lives until the process ends
    reg->Register(std::make_shared<ProcessCollector>());
    auto scrapes = scrapesTotal();
    // These series are created ahead of time so that they appear at 0 in the first scrape.
    // Otherwise an empty family would be left out until the first increment.
    for (const char* code : {"200", "500", "503"}) scrapes->With({code});
    reg->Register(scrapes);
    scrapesInFlight()->With({});
    reg->Register(scrapesInFlight());
    return reg;
  }();
  return *r;
}

Handler MetricsHandler() {
  return [](Request& req) -> boost::asio::awaitable<Response> {
    auto& registry = DefaultRegistry();
    // The gauge is raised only around Gather, so it counts scrapes that are collecting, not those
    // still compressing or sending.
    Gauge& inFlight = scrapesInFlight()->With({});
    inFlight.Inc();
    std::string text = registry.Gather();
    inFlight.Dec();
    Response res;
    res.Headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    bool gzip = false;
    // Each header value is split on commas, ";q=..." parameters are dropped and spaces are
    // trimmed. For "deflate, gzip;q=0.8", the parts are "deflate" and "gzip", so gzip is chosen.
    for (const auto& v : req.Headers.Values("Accept-Encoding")) {
      std::string_view rest = v;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view part = rest.substr(0, comma);
        auto semi = part.find(';');
        part = part.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part == "gzip") gzip = true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    if (gzip) {
      res.Headers.Set("Content-Encoding", "gzip");
      res.Body = GzipBytes(text);
    } else {
      res.Body = std::move(text);
    }
    // Only "200" is incremented here. The "500" and "503" series keep the zero value made in
    // DefaultRegistry.
    scrapesTotal()->With({"200"}).Inc();
    co_return res;
  };
}

// Paths already seen keep their own label even after the limit is reached. With a max of 2, the
// sequence /a, /b, /c, /a yields /a, /b, other, /a.
std::string PathLabelLimiter::Label(const std::string& path) {
  std::lock_guard lock(mu_);
  if (seen_.contains(path)) return path;
  if (seen_.size() >= max_) return "other";
  seen_.insert(path);
  return path;
}

std::string BoundedPathLabel(const std::string& path) {
  static PathLabelLimiter limiter(maxPathSeries);
  return limiter.Label(path);
}

std::function<void()> RegisterRequestsTotal() {
  // Calling this makes sure the duration histogram exists and is registered before any request is
  // timed.
  httpDuration();  // made and registered once, at the first route tree
  // A second registration without running the returned operation first is fatal. The returned
  // operation removes the counter so it can be registered again.
  if (!DefaultRegistry().Register(requestsTotal()))
    Fatal(Error::New("duplicate metrics collector registration attempted: lumora_http_requests_total"));
  return [] { DefaultRegistry().Unregister("lumora_http_requests_total"); };
}

Handler httpCounterPromMiddleware(Handler next) {
  return [next = std::move(next)](Request& req) -> boost::asio::awaitable<Response> {
    // A method outside the set is answered with 405 before the next handler runs and is not
    // counted. The check is case-insensitive, but the label uses the lower-case form.
    if (!allowedMethods.contains(upper(req.Method))) {
      Response res;
      res.Status = 405;
      co_return res;
    }
    // The path label is taken before the call, so a handler that changes req.Path does not change
    // which series is counted.
    const std::string path = BoundedPathLabel(req.Path);
    const std::string method = lower(req.Method);
    Response res = co_await next(req);
    requestsTotal()->With({std::to_string(res.Status), method, path}).Inc();
    co_return res;
  };
}

Handler httpDurationPromMiddleware(Handler next) {
  return [next = std::move(next)](Request& req) -> boost::asio::awaitable<Response> {
    // The series is looked up before the inner handler runs. The steady clock keeps the measured
    // seconds unaffected by changes to the wall clock.
    Histogram& h = httpDuration()->With({BoundedPathLabel(req.Path)});
    const auto start = std::chrono::steady_clock::now();
    Response res = co_await next(req);
    h.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    co_return res;
  };
}

}  // namespace lumora::server

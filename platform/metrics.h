// A small metrics registry: summaries, gauges and a process-wide default
// registry.
//
// A Registry shares ownership of the collectors registered with it and
// keeps them until it is destroyed; the default registry is created by
// init() and never destroyed. Collectors are described by a Desc fixed at
// construction. Nothing here renders or exposes metrics: the registry only
// checks and keeps what is registered, and a metric can be read back.
//
// Thread safety: a Registry guards its list with a mutex; Summary and Gauge
// may be updated and read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::metrics {

using Labels = std::map<std::string, std::string>;

enum class Kind { kGauge, kSummary };

// "gauge" or "summary".
std::string_view KindName(Kind kind);

// The fully-qualified metric name: the non-empty parts joined with "_".
// An empty `name` gives "" whatever the other parts are.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// What a collector collects. Fixed once the collector exists.
struct Desc {
  std::string namespace_name;
  std::string subsystem;
  std::string name;
  std::string fq_name;  // BuildFQName of the three above
  std::string help;
  Labels const_labels;
  Kind kind = Kind::kGauge;
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual const Desc& desc() const = 0;
};

// Defaults applied to summary options left at zero.
inline constexpr std::chrono::nanoseconds kDefMaxAge = std::chrono::minutes(10);
inline constexpr uint32_t kDefAgeBuckets = 5;
inline constexpr uint32_t kDefBufCap = 500;

struct SummaryOpts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  Labels ConstLabels;
  // Quantile (in [0, 1]) to allowed absolute error. Empty: no quantiles.
  std::map<double, double> Objectives;
  // Zero means kDefMaxAge, kDefAgeBuckets and kDefBufCap respectively.
  std::chrono::nanoseconds MaxAge{0};
  uint32_t AgeBuckets = 0;
  uint32_t BufCap = 0;
};

// A distribution of observed values. It keeps the count and the sum of the
// observations; the quantile options are recorded, with defaults applied,
// but no quantile estimate is kept, since nothing here reports one.
class Summary final : public Collector {
 public:
  // Raises Panic for a negative MaxAge or an objective quantile outside
  // [0, 1]; names are checked when the summary is registered.
  explicit Summary(SummaryOpts opts);
  Summary(const Summary&) = delete;
  Summary& operator=(const Summary&) = delete;

  const Desc& desc() const override { return desc_; }
  // The options in force: those given, with zeros replaced by defaults.
  const SummaryOpts& opts() const { return opts_; }

  void Observe(double v);
  uint64_t Count() const;
  double Sum() const;

 private:
  const Desc desc_;
  const SummaryOpts opts_;
  mutable std::mutex mu_;  // keeps count and sum consistent with each other
  uint64_t count_ = 0;
  double sum_ = 0;
};

std::shared_ptr<Summary> NewSummary(SummaryOpts opts);

struct GaugeOpts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  Labels ConstLabels;
};

// One value that may rise and fall; starts at 0.
class Gauge final : public Collector {
 public:
  explicit Gauge(GaugeOpts opts);
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  const Desc& desc() const override { return desc_; }

  void Set(double v);
  void Inc();
  void Dec();
  void Add(double v);
  void Sub(double v);
  double Value() const;

 private:
  const Desc desc_;
  std::atomic<double> value_{0};
};

std::shared_ptr<Gauge> NewGauge(GaugeOpts opts);

// Refusal of a collector whose fully-qualified name is already registered.
inline constexpr ErrorDef kAlreadyRegistered{"duplicate metrics collector registration attempted"};
inline constinit const Error ErrAlreadyRegistered{kAlreadyRegistered};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds `c`. Refuses a null collector, an invalid metric name (it must
  // match [a-zA-Z_:][a-zA-Z0-9_:]*), an invalid constant label name
  // ([a-zA-Z_][a-zA-Z0-9_]*, not beginning with "__"), and, with
  // ErrAlreadyRegistered, a fully-qualified name already registered.
  // A refused collector leaves the registry as it was.
  [[nodiscard]] Error Register(std::shared_ptr<Collector> c);

  // Register, raising Panic with the error's text on refusal.
  void MustRegister(std::shared_ptr<Collector> c);

  // The registered collectors in registration order.
  std::vector<std::shared_ptr<Collector>> Collectors() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

// Start-up of the metrics registry: creates the default registry. Runs once.
void init();

// The process-wide registry created by init(); it registers no collectors
// of its own. Raises Panic when called before init().
Registry& DefaultRegistry();

}  // namespace platform::metrics

/*
 * Builds metric descriptions, accumulates values and keeps collectors in registries. A constructor
 * fixes the Desc through MakeDesc and, for a summary, checks and completes the options, but names
 * are left unchecked until Register, which validates them and looks for a duplicate before it
 * stores the collector. Summaries guard their two totals with a mutex, while gauges use one
 * atomic. init() must run before DefaultRegistry().
 */
#include "platform/metrics.h"

#include <fmt/format.h>

#include <utility>

#include "platform/panic.h"
#include "platform/startup.h"

namespace platform::metrics {
namespace {

Desc MakeDesc(std::string ns, std::string subsystem, std::string name, std::string help,
              Labels const_labels, Kind kind) {
  Desc d;
  // Joined before the moves below, which leave the parts in an unspecified state.
  d.fq_name = BuildFQName(ns, subsystem, name);
  d.namespace_name = std::move(ns);
  d.subsystem = std::move(subsystem);
  d.name = std::move(name);
  d.help = std::move(help);
  d.const_labels = std::move(const_labels);
  d.kind = kind;
  return d;
}

SummaryOpts WithDefaults(SummaryOpts o) {
  if (o.MaxAge < std::chrono::nanoseconds::zero()) {
    throw Panic(fmt::format("metrics: summary {:?} has a negative MaxAge", o.Name));
  }
  for (const auto& [quantile, error] : o.Objectives) {
    // The range test is negated so that NaN, for which both comparisons are false, is refused too.
    if (!(quantile >= 0 && quantile <= 1)) {
      throw Panic(
          fmt::format("metrics: summary {:?} has quantile {} outside [0, 1]", o.Name, quantile));
    }
  }
  if (o.MaxAge == std::chrono::nanoseconds::zero()) o.MaxAge = kDefMaxAge;
  if (o.AgeBuckets == 0) o.AgeBuckets = kDefAgeBuckets;
  if (o.BufCap == 0) o.BufCap = kDefBufCap;
  return o;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ValidMetricName(std::string_view n) {
  // The empty test comes first because front() needs a character. A digit is barred only in front:
  // "x1" passes, "1x" does not.
  if (n.empty() || IsDigit(n.front())) return false;
  for (char c : n) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '_' && c != ':') return false;
  }
  return true;
}

// Names beginning with "__" are reserved for the metrics system itself.
bool ValidLabelName(std::string_view n) {
  if (n.empty() || IsDigit(n.front()) || n.starts_with("__")) return false;
  for (char c : n) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '_') return false;
  }
  return true;
}

Registry* default_registry = nullptr;  // created by init(), never freed

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kGauge: return "gauge";
    case Kind::kSummary: return "summary";
  }
  return "unknown";
}

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  // Without this, "vorl" and "wal" alone would give "vorl_wal_", a valid name; the empty result is
  // refused by Register instead.
  if (name.empty()) return "";
  std::string fq;
  for (std::string_view part : {ns, subsystem}) {
    if (part.empty()) continue;
    fq.append(part).push_back('_');
  }
  fq.append(name);
  return fq;
}

// The description takes copies, since desc_ is initialised before opts_ and the options must still
// be whole when they are moved into WithDefaults.
Summary::Summary(SummaryOpts opts)
    : desc_(MakeDesc(opts.Namespace, opts.Subsystem, opts.Name, opts.Help, opts.ConstLabels,
                     Kind::kSummary)),
      opts_(WithDefaults(std::move(opts))) {}

void Summary::Observe(double v) {
  std::lock_guard lock(mu_);
  ++count_;
  sum_ += v;
}

// Count and Sum lock separately, so an Observe on another thread may fall between the two calls.
uint64_t Summary::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

double Summary::Sum() const {
  std::lock_guard lock(mu_);
  return sum_;
}

std::shared_ptr<Summary> NewSummary(SummaryOpts opts) {
  return std::make_shared<Summary>(std::move(opts));
}

Gauge::Gauge(GaugeOpts opts)
    : desc_(MakeDesc(std::move(opts.Namespace), std::move(opts.Subsystem), std::move(opts.Name),
                     std::move(opts.Help), std::move(opts.ConstLabels), Kind::kGauge)) {}

void Gauge::Set(double v) { value_.store(v); }
void Gauge::Inc() { value_.fetch_add(1); }
void Gauge::Dec() { value_.fetch_sub(1); }
void Gauge::Add(double v) { value_.fetch_add(v); }
void Gauge::Sub(double v) { value_.fetch_sub(v); }
double Gauge::Value() const { return value_.load(); }

std::shared_ptr<Gauge> NewGauge(GaugeOpts opts) { return std::make_shared<Gauge>(std::move(opts)); }

Error Registry::Register(std::shared_ptr<Collector> c) {
  if (c == nullptr) return Error::New("cannot register a null metrics collector");
  const Desc& d = c->desc();
  if (!ValidMetricName(d.fq_name)) {
    return Error::New(fmt::format("{:?} is not a valid metric name", d.fq_name));
  }
  for (const auto& [label, value] : d.const_labels) {
    if (!ValidLabelName(label)) {
      return Error::New(
          fmt::format("{:?} is not a valid label name for metric {:?}", label, d.fq_name));
    }
  }

  // One lock spans the search and the append; otherwise two threads could both find a name free
  // and both add it.
  std::lock_guard lock(mu_);
  for (const auto& have : collectors_) {
    if (have->desc().fq_name == d.fq_name) return ErrAlreadyRegistered;
  }
  // Moved only here, because d refers into the collector that c keeps alive.
  collectors_.push_back(std::move(c));
  return {};
}

void Registry::MustRegister(std::shared_ptr<Collector> c) {
  if (Error err = Register(std::move(c))) throw Panic(std::string(err.message()));
}

std::vector<std::shared_ptr<Collector>> Registry::Collectors() const {
  // The copy is made under the lock and shares ownership, so a caller may walk it while others
  // register.
  std::lock_guard lock(mu_);
  return collectors_;
}

void init() {
  static bool done = false;
  // A repeat call must not replace the registry, since references to it may already be held.
  if (done) return;
  done = true;
  default_registry = new Registry();
  startup::Completed("metrics");
}

Registry& DefaultRegistry() {
  if (default_registry == nullptr) throw Panic("metrics: default registry used before start-up");
  return *default_registry;
}

}  // namespace platform::metrics

/*
 * Checks name joining, option defaults, value updates and the registry's rules for accepting and
 * refusing collectors. Small helpers build options with the names filled in, so a test states only
 * what it varies. The default registry is process-wide, so its state before init() is tested in a
 * child process and its state afterwards in this one. An Error tests true when it carries a
 * failure, so EXPECT_FALSE on Register means the collector was accepted.
 */
#include "platform/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/panic.h"
#include "platform/startup.h"

namespace platform::metrics {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Options with only the names set; the rest stays at its zero value.
SummaryOpts SummaryNamed(std::string ns, std::string subsystem, std::string name) {
  SummaryOpts o;
  o.Namespace = std::move(ns);
  o.Subsystem = std::move(subsystem);
  o.Name = std::move(name);
  return o;
}

GaugeOpts GaugeNamed(std::string ns, std::string subsystem, std::string name,
                     Labels const_labels = {}) {
  GaugeOpts o;
  o.Namespace = std::move(ns);
  o.Subsystem = std::move(subsystem);
  o.Name = std::move(name);
  o.ConstLabels = std::move(const_labels);
  return o;
}

TEST(BuildFQName, JoinsNonEmptyParts) {
  EXPECT_EQ(BuildFQName("vorl", "wal", "last_index_saved"), "vorl_wal_last_index_saved");
  EXPECT_EQ(BuildFQName("", "wal", "x"), "wal_x");
  EXPECT_EQ(BuildFQName("vorl", "", "x"), "vorl_x");
  EXPECT_EQ(BuildFQName("", "", "x"), "x");
  // The prefix is dropped as well when the name is empty, rather than giving "vorl_wal_".
  EXPECT_EQ(BuildFQName("vorl", "wal", ""), "");
}

TEST(Summary, DefaultsAppliedToZeroOptions) {
  SummaryOpts o = SummaryNamed("vorl", "wal", "fsync_durations_microseconds");
  o.Help = "help text";
  auto s = NewSummary(o);
  EXPECT_EQ(s->Count(), 0u);
  EXPECT_EQ(s->Sum(), 0.0);
  EXPECT_EQ(s->opts().MaxAge, minutes(10));
  EXPECT_EQ(s->opts().AgeBuckets, 5u);
  EXPECT_EQ(s->opts().BufCap, 500u);
  EXPECT_TRUE(s->opts().Objectives.empty());
  EXPECT_TRUE(s->opts().ConstLabels.empty());

  const Desc& d = s->desc();
  EXPECT_EQ(d.kind, Kind::kSummary);
  EXPECT_EQ(d.fq_name, "vorl_wal_fsync_durations_microseconds");
  EXPECT_EQ(d.namespace_name, "vorl");
  EXPECT_EQ(d.subsystem, "wal");
  EXPECT_EQ(d.name, "fsync_durations_microseconds");
  EXPECT_EQ(d.help, "help text");
}

TEST(Summary, GivenOptionsKept) {
  SummaryOpts o = SummaryNamed("", "", "x");
  o.ConstLabels = {{"zone", "a"}};
  o.Objectives = {{0.5, 0.05}, {0.99, 0.001}};
  // None of these three is zero or equal to its default, so a value wrongly replaced would show.
  o.MaxAge = seconds(30);
  o.AgeBuckets = 2;
  o.BufCap = 7;
  auto s = NewSummary(o);
  EXPECT_EQ(s->opts().MaxAge, seconds(30));
  EXPECT_EQ(s->opts().AgeBuckets, 2u);
  EXPECT_EQ(s->opts().BufCap, 7u);
  EXPECT_EQ(s->opts().Objectives.size(), 2u);
  EXPECT_EQ(s->desc().const_labels, (Labels{{"zone", "a"}}));
}

TEST(Summary, BadOptionsPanic) {
  SummaryOpts o = SummaryNamed("", "", "x");
  o.MaxAge = seconds(-1);
  EXPECT_THROW(NewSummary(o), Panic);
  // Back to an accepted age, so that the quantile is the only thing left to refuse.
  o.MaxAge = seconds(0);
  for (double q : {1.5, -0.1}) {
    o.Objectives = {{q, 0.01}};
    EXPECT_THROW(NewSummary(o), Panic) << q;
  }
  // Both ends of the quantile range are allowed, and so is an allowed error of 0.
  o.Objectives = {{0, 0}, {1, 0}};
  EXPECT_NO_THROW(NewSummary(o));
}

TEST(Summary, ObserveCountsAndSums) {
  auto s = NewSummary(SummaryNamed("", "", "x"));
  s->Observe(1.5);
  s->Observe(2.5);
  // A negative value raises the count and lowers the sum: 1.5 + 2.5 - 1 = 3.
  s->Observe(-1);
  EXPECT_EQ(s->Count(), 3u);
  EXPECT_DOUBLE_EQ(s->Sum(), 3.0);
}

TEST(Summary, ConcurrentObservationsAllCounted) {
  auto s = NewSummary(SummaryNamed("", "", "x"));
  constexpr int kThreads = 4;
  constexpr int kEach = 10000;
  constexpr int kTotal = kThreads * kEach;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The reference to s stays valid because every thread is joined before the test returns.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) s->Observe(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s->Count(), uint64_t{kTotal});
  // Exact comparison works here: 40000 additions of 1 stay on whole numbers that a double holds
  // without rounding.
  EXPECT_EQ(s->Sum(), double{kTotal});
}

TEST(Gauge, StartsAtZeroAndMoves) {
  auto g = NewGauge(GaugeNamed("vorl", "wal", "last_index_saved"));
  EXPECT_EQ(g->Value(), 0.0);
  EXPECT_EQ(g->desc().kind, Kind::kGauge);
  EXPECT_EQ(g->desc().fq_name, "vorl_wal_last_index_saved");
  // The value runs through 3, 4, 2, 4.5 and -0.5, each exact in binary, so plain equality is
  // enough.
  g->Set(3);
  EXPECT_EQ(g->Value(), 3.0);
  g->Inc();
  EXPECT_EQ(g->Value(), 4.0);
  g->Dec();
  g->Dec();
  EXPECT_EQ(g->Value(), 2.0);
  g->Add(2.5);
  EXPECT_EQ(g->Value(), 4.5);
  g->Sub(5);
  EXPECT_EQ(g->Value(), -0.5);
}

TEST(Registry, ListsRegisteredInOrder) {
  Registry r;
  EXPECT_TRUE(r.Collectors().empty());
  auto s = NewSummary(SummaryNamed("vorl", "wal", "durations"));
  auto g = NewGauge(GaugeNamed("vorl", "wal", "last"));
  ASSERT_FALSE(r.Register(s));
  ASSERT_FALSE(r.Register(g));

  const auto got = r.Collectors();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], s);
  EXPECT_EQ(got[1], g);
  EXPECT_EQ(KindName(got[0]->desc().kind), "summary");
  EXPECT_EQ(KindName(got[1]->desc().kind), "gauge");
  for (const auto& c : got) {
    EXPECT_EQ(c->desc().namespace_name, "vorl");
    EXPECT_EQ(c->desc().subsystem, "wal");
  }
  EXPECT_EQ(got[0]->desc().name, "durations");
  EXPECT_EQ(got[1]->desc().name, "last");
}

TEST(Registry, RefusesDuplicateFullyQualifiedName) {
  Registry r;
  auto g = NewGauge(GaugeNamed("vorl", "wal", "x"));
  ASSERT_FALSE(r.Register(g));

  // The check is by name, so the same collector is refused a second time like any other holder of
  // that name.
  EXPECT_EQ(r.Register(g), ErrAlreadyRegistered);
  // Other parts, other kind, same joined name.
  EXPECT_EQ(r.Register(NewSummary(SummaryNamed("vorl", "", "wal_x"))), ErrAlreadyRegistered);
  EXPECT_EQ(ErrAlreadyRegistered.message(), "duplicate metrics collector registration attempted");
  EXPECT_EQ(r.Collectors().size(), 1u);

  // A name differing only in one part is a different metric.
  EXPECT_FALSE(r.Register(NewGauge(GaugeNamed("vorl", "wal", "y"))));
}

TEST(Registry, RefusesInvalidNames) {
  struct Case {
    GaugeOpts opts;
    bool ok;
  };
  // Each row pairs a gauge with whether Register should take it. The rows cover the colon, which a
  // metric name allows but a label name does not, and show that label values such as "eu-1" are
  // not checked.
  const Case cases[] = {
      {GaugeNamed("", "", "x"), true},
      {GaugeNamed("", "", "_x:y_1"), true},
      {GaugeNamed("", "", ":x"), true},
      {GaugeNamed("", "", ""), false},
      {GaugeNamed("vorl", "wal", ""), false},  // no name, so no name at all
      {GaugeNamed("", "", "1x"), false},
      {GaugeNamed("", "", "x-y"), false},
      {GaugeNamed("", "", "x y"), false},
      {GaugeNamed("vo.rl", "", "x"), false},
      {GaugeNamed("", "", "x", {{"zone", "eu-1"}}), true},
      {GaugeNamed("", "", "x", {{"_zone", ""}}), true},
      {GaugeNamed("", "", "x", {{"", "v"}}), false},
      {GaugeNamed("", "", "x", {{"1zone", "v"}}), false},
      {GaugeNamed("", "", "x", {{"zo:ne", "v"}}), false},
      {GaugeNamed("", "", "x", {{"__zone", "v"}}), false},
  };
  for (const auto& c : cases) {
    // A fresh registry for each row: the name "x" recurs, and a shared one would refuse it as a
    // duplicate.
    Registry r;
    const Error err = r.Register(NewGauge(c.opts));
    EXPECT_EQ(!err, c.ok) << "name \"" << c.opts.Name << "\" namespace \"" << c.opts.Namespace
                          << "\": " << err.message();
    EXPECT_EQ(r.Collectors().size(), c.ok ? 1u : 0u);
    if (err) {
      EXPECT_NE(err, ErrAlreadyRegistered);
    }
  }
  Registry r;
  EXPECT_TRUE(r.Register(nullptr));
  EXPECT_TRUE(r.Collectors().empty());
}

TEST(Registry, MustRegisterPanicsWithTheErrorText) {
  Registry r;
  r.MustRegister(NewGauge(GaugeNamed("", "", "x")));
  try {
    // The name is taken by now, so this throws and FAIL is not reached.
    r.MustRegister(NewGauge(GaugeNamed("", "", "x")));
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.value(), "duplicate metrics collector registration attempted");
  }
  EXPECT_THROW(r.MustRegister(NewGauge(GaugeNamed("", "", "bad-name"))), Panic);
  EXPECT_EQ(r.Collectors().size(), 1u);
}

// Run in a fresh process so that no earlier test has started the registry.
TEST(DefaultRegistryDeathTest, PanicsBeforeInit) {
  // This style runs the binary again for the child instead of continuing from a fork, so the child
  // starts with its own null registry pointer.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          (void)DefaultRegistry();
        } catch (const Panic&) {
          // Exit code 3 is kept for a caught Panic; a normal return from DefaultRegistry() ends
          // with 0 and fails the test.
          std::exit(3);
        }
        std::exit(0);
      },
      testing::ExitedWithCode(3), "");
}

TEST(DefaultRegistry, CreatedOnceByInit) {
  init();
  // The second call must not record the step again, hence the count of 1 below.
  init();
  const auto& steps = startup::CompletedSteps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "metrics"), 1);

  // The empty check below also relies on no other test in this process registering with the
  // default registry.
  Registry& r = DefaultRegistry();
  EXPECT_EQ(&r, &DefaultRegistry());
  EXPECT_TRUE(r.Collectors().empty());  // it registers nothing by itself
}

}  // namespace
}  // namespace platform::metrics

/*
 * Fills the two shared metric pointers and hands them to the default registry. createMetrics must
 * run before registerMetrics, since the pointers are null until then.
 */
#include "wal/metrics.h"

namespace wal {

void createMetrics() {
  platform::metrics::SummaryOpts so;
  so.Namespace = "vorl";
  so.Subsystem = "wal";
  so.Name = "fsync_durations_microseconds";
  so.Help = "The latency distributions of fsync called by wal.";
  syncDurations = platform::metrics::NewSummary(so);

  platform::metrics::GaugeOpts go;
  go.Namespace = "vorl";
  go.Subsystem = "wal";
  go.Name = "last_index_saved";
  go.Help = "The index of the last entry saved by wal.";
  lastIndexSaved = platform::metrics::NewGauge(go);
}

void registerMetrics() {
  // If this registration panics, the gauge is not registered either.
  platform::metrics::DefaultRegistry().MustRegister(syncDurations);
  platform::metrics::DefaultRegistry().MustRegister(lastIndexSaved);
}

}  // namespace wal

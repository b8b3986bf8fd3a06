// The two metrics of the WAL package. They are created and registered with
// the default registry at start-up; nothing in this tool observes, sets or
// exposes them.
#pragma once

#include <memory>

#include "platform/metrics.h"

namespace wal {

inline std::shared_ptr<platform::metrics::Summary> syncDurations;
inline std::shared_ptr<platform::metrics::Gauge> lastIndexSaved;

// Creates both metrics (called by init()).
void createMetrics();
// Registers both with the default registry; a refusal panics.
void registerMetrics();

}  // namespace wal

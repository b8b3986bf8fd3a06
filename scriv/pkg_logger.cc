#include "scriv/pkg_logger.h"

#include <mutex>

namespace scriv {

void PackageLogger::Flush() {
  loggerStruct& st = logger();
  std::lock_guard lock(st.mu);
  if (st.formatter) st.formatter->Flush();
}

void PackageLogger::internalLog(int depth, LogLevel inLevel, const Entries& entries) {
  // The test runs without the lock, so a dropped record never takes it.
  if (inLevel != CRITICAL && current() < inLevel) return;
  loggerStruct& st = logger();
  std::lock_guard lock(st.mu);
  if (st.formatter) st.formatter->Format(pkg, inLevel, depth + 1, entries);
}

void PackageLogger::raise(const std::string& text) {
  internalLog(kDepth, CRITICAL, one(text));
  throw platform::Panic(text);
}

}  // namespace scriv

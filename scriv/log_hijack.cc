#include "scriv/log_hijack.h"

#include <memory>
#include <string>

#include "platform/startup.h"

namespace scriv {

platform::Result<size_t> packageWriter::Write(std::span<const std::byte> b) {
  if (!pl->LevelAt(INFO)) return 0;
  std::string text(reinterpret_cast<const char*>(b.data()), b.size());
  // Two frames deeper than the logging operations: the standard logger's
  // print and output calls sit between the caller and here.
  pl->internalLog(5, INFO, Entries{Value(std::move(text))});
  return b.size();
}

void init() {
  static bool done = false;
  if (done) return;
  done = true;

  (void)logger();
  PackageLogger* pl = NewPackageLogger("log", "");
  platform::LineLogger& std_logger = platform::StandardLogger();
  std_logger.SetFlags(0);
  std_logger.SetPrefix("");
  std_logger.SetOutput(std::make_shared<packageWriter>(pl));

  platform::startup::Completed("scriv");
}

}  // namespace scriv

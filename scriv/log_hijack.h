// Redirection of the platform's standard logger into the facility, and the
// facility's start-up step.
//
// init() takes the standard logger over for the rest of the process: no
// header flags, no prefix, and an output that hands each line to the
// package logger ("log", ""). The packageWriter only borrows that logger;
// the standard logger shares ownership of the writer.
#pragma once

#include <cstddef>
#include <span>

#include "platform/error.h"
#include "platform/linelog.h"
#include "scriv/pkg_logger.h"

namespace scriv {

class packageWriter final : public platform::Writer {
 public:
  explicit packageWriter(PackageLogger* logger) : pl(logger) {}

  // Below INFO: returns 0 and logs nothing. Otherwise logs b as one text
  // entry at INFO and returns its length. Never fails.
  [[nodiscard]] platform::Result<size_t> Write(std::span<const std::byte> b) override;

  PackageLogger* const pl;
};

// The facility's start-up step; runs once. Creates the process-wide state,
// then takes over the standard logger.
void init();

}  // namespace scriv

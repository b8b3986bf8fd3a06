// The raw descriptor behind a file of the seam, for platform/'s own
// implementations alone: a copy between two files, a link of an unnamed
// file, the walk of /proc, statfs. Nothing outside platform/ includes this.
#pragma once

#include "platform/fs.h"

namespace platform {

class FileDescriptor {
 public:
  // -1 once the file is closed.
  static int Of(const ReadFile& f) { return f.fd(); }
};

}  // namespace platform

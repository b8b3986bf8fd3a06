#include "wal/repair.h"

#include <memory>

#include "pkg/fileutil/lock_unix.h"
#include "wal/util.h"
#include "wal/wal.h"

namespace wal {

using platform::Error;

scanResult scanSegment(decoder& d, const frameVisitor& visit) {
  scanResult res;
  walpb::Record rec;
  for (;;) {
    Error err = d.decode(rec);
    if (err) {
      res.err = err;
      return res;
    }
    const int64_t offset = res.n;
    // The stored length, not rec.Size(): a record that was not written in
    // canonical form re-encodes to another size, and cutting by that would
    // land inside or behind a complete frame.
    res.n += frameHeaderSize + d.frameLength();
    ++res.records;
    if (rec.Type == checksumType) {
      // A fresh chain (0) takes any checksum record as its starting point.
      uint32_t chain = d.crc->Sum32();
      uint32_t stored = rec.Crc;
      if (chain != 0) {
        if (Error e = rec.Validate(chain)) {
          res.err = e;
          res.n = offset;
          --res.records;
          res.checksumBreak = true;
          return res;
        }
      }
      d.updateCRC(stored);
    }
    if (visit) visit(frameInfo{offset, d.frameLength(), rec, d.crc->Sum32()});
  }
}

namespace {

// The directory part of a cleaned path.
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes, on every way out, the backup, then the decoder (which closes the
// segment), then the segment itself, which by then does nothing.
struct closeAll {
  std::unique_ptr<platform::File>& f;
  std::unique_ptr<decoder>& d;
  std::unique_ptr<platform::File>& bf;
  ~closeAll() {
    if (bf) (void)bf->Close();
    if (d) (void)d->close();
    if (f) (void)f->Close();
  }
};

}  // namespace

bool Repair(const std::string& dirpath) { return Repair(dirpath, platform::PosixFileSystem()); }

bool Repair(const std::string& dirpath, platform::FileSystem& fs) {
  auto opened = openLast(dirpath, fs);
  if (!opened) {
    plog->Errorf("could not repair {} ({})", dirpath, opened.error());
    return false;
  }
  std::unique_ptr<platform::File> f = std::move(*opened);
  std::unique_ptr<decoder> d;
  std::unique_ptr<platform::File> bf;
  closeAll closer{f, d, bf};
  const std::string& name = f->name();

  // A store that is still writing holds the lock; cutting its segment
  // would destroy a frame that is only half written yet.
  if (Error err = f->TryLockExclusive()) {
    if (err == platform::ErrWouldBlock) {
      plog->Errorf("could not repair {}, {}", name, fileutil::ErrLocked);
    } else {
      plog->Errorf("could not repair {}, failed to lock file ({})", name, err);
    }
    return false;
  }
  f->AdviseSequential();

  d = newDecoder(*f);
  scanResult scan = scanSegment(*d);
  if (scan.err == platform::ErrEndOfInput) return true;
  if (scan.checksumBreak) {
    plog->Errorf("could not repair {}, checksum record does not match ({})", name, scan.err);
    return false;
  }
  if (scan.err != platform::ErrUnexpectedEndOfInput) {
    plog->Errorf("could not repair error ({})", scan.err);
    return false;
  }

  plog->Noticef("repairing {}", name);
  const std::string backup = name + ".broken";
  auto created = fs.Create(backup);
  if (!created) {
    plog->Errorf("could not repair {}, failed to create backup file", name);
    return false;
  }
  bf = std::move(*created);

  if (f->SeekStart(0)) {
    plog->Errorf("could not repair {}, failed to read file", name);
    return false;
  }
  auto copied = f->CopyTo(*bf);
  auto size = f->Size();
  if (!copied || !size || *copied != *size) {
    plog->Errorf("could not repair {}, failed to copy file", name);
    return false;
  }
  // The backup must be on stable storage, name included, before the cut:
  // a crash after the cut must never leave the cut bytes nowhere.
  if (bf->Sync() || fs.SyncDir(dirOf(backup))) {
    plog->Errorf("could not repair {}, failed to sync backup file", name);
    return false;
  }
  if (f->Truncate(scan.n)) {
    plog->Errorf("could not repair {}, failed to truncate file", name);
    return false;
  }
  if (f->Sync()) {
    plog->Errorf("could not repair {}, failed to sync file", name);
    return false;
  }
  plog->Noticef("repaired {}: kept {} of {} bytes, backup in {}", name, scan.n, *size, backup);
  return true;
}

}  // namespace wal

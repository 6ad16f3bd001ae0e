#pragma once
// One service per central root: the service locks the root folder itself for as long as it runs.
// The root is a path, and a backup restored or a sync tool may put another folder there while the
// service runs; a second service would then lock that one and record every save a second time. So
// the folder at the path is compared with the locked one again before every rescan and append.
#include <filesystem>
#include <memory>
#include <mutex>

#include <sys/types.h>

#include "error_chain.h"
#include "flag.h"
#include "unique_fd.h"

namespace tallowmere_daemon {

class CentralRootLock {
 public:
  // Locks the folder at `root` (made, with its `run` folder, when missing). Fails with "another
  // tallowmere-daemon is already running for {root}" when another process holds it. `running` is
  // the service-wide flag, cleared when the root is given up.
  static tallowmere_cli::Result<std::shared_ptr<CentralRootLock>> take(const std::filesystem::path& root,
                                                                      tallowmere_cli::SharedFlag running);

  // Success while the folder at the root's path is the locked one, or once the folder that stands
  // there now is locked in its place (the old one is let go). When another process holds that
  // folder, the root is given up: one ERROR line naming it (from the first call that finds it),
  // the running flag cleared, and this and every later call fail with an error marked as told.
  // Any other failure to lock what stands there (nothing, a file, no access) fails this call only.
  // Thread-safe.
  tallowmere_cli::Status check();

  // Whether the root was given up to another service.
  bool given_up() const;

  CentralRootLock(const CentralRootLock&) = delete;
  CentralRootLock& operator=(const CentralRootLock&) = delete;

 private:
  CentralRootLock(std::filesystem::path root, tallowmere_core::UniqueFd fd, dev_t device, ino_t inode,
                  tallowmere_cli::SharedFlag running);

  const std::filesystem::path root_;
  const tallowmere_cli::SharedFlag running_;
  mutable std::mutex mutex_;  // guards everything below; never held while printing
  tallowmere_core::UniqueFd fd_;
  dev_t device_;
  ino_t inode_;
  bool given_up_ = false;
};

}  // namespace tallowmere_daemon

#include "central_root_lock.h"

#include <cerrno>
#include <expected>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "console.h"
#include "ipc.h"
#include "posix.h"
#include "text.h"

namespace tallowmere_daemon {
namespace {

namespace fs = std::filesystem;
using tallowmere_cli::ErrorChain;
using tallowmere_core::UniqueFd;

struct LockedFolder {
  UniqueFd fd;
  struct stat identity;
};

// Why a folder was not locked: the errno (EWOULDBLOCK when another process holds it), and whether
// it could not even be opened.
struct LockFailure {
  int error;
  bool opening;
};

// The lock lives as long as the descriptor, and the kernel releases it when the process dies, so
// a killed service never blocks the next start. The identity is the open folder's, not the path's:
// what was locked is what is compared later.
std::expected<LockedFolder, LockFailure> lock_folder(const fs::path& root) {
  UniqueFd fd = tallowmere_core::posix::open_file(root, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(LockFailure{errno, true});
  if (tallowmere_core::posix::retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    return std::unexpected(LockFailure{errno, false});
  }
  struct stat identity {};
  if (::fstat(fd.get(), &identity) != 0) return std::unexpected(LockFailure{errno, false});
  return LockedFolder{std::move(fd), identity};
}

std::string already_running(const fs::path& root) {
  return fmt::format("another tallowmere-daemon is already running for {}", tallowmere_core::text::display(root));
}

}  // namespace

CentralRootLock::CentralRootLock(fs::path root, UniqueFd fd, dev_t device, ino_t inode,
                                 tallowmere_cli::SharedFlag running)
    : root_(std::move(root)), running_(std::move(running)), fd_(std::move(fd)), device_(device), inode_(inode) {}

// The lock is on the central root folder itself, which a second service must open whatever has
// become of the files inside it: a lock file in `run` goes when that folder is removed, and the
// socket with it, so neither could tell a second service that one runs. Nothing else locks the
// root folder; the ledger locks are files of their own.
tallowmere_cli::Result<std::shared_ptr<CentralRootLock>> CentralRootLock::take(const fs::path& root,
                                                                              tallowmere_cli::SharedFlag running) {
  auto locked = lock_folder(root);
  if (!locked && locked.error().opening) {
    // A first start makes the central root along with its `run` folder, and a root that cannot
    // be made fails the way the control socket's setup reports it.
    if (auto socket = ipc::socket_path(); !socket) return std::unexpected(std::move(socket.error()));
    locked = lock_folder(root);
  }
  if (!locked) {
    const LockFailure failure = locked.error();
    if (failure.error == EWOULDBLOCK) return std::unexpected(ErrorChain(already_running(root)));
    return std::unexpected(tallowmere_cli::os_error(
        fmt::format("failed to {} the central root {} for the service lock", failure.opening ? "open" : "lock",
                    tallowmere_core::text::display(root)),
        failure.error));
  }
  const struct stat identity = locked->identity;
  return std::shared_ptr<CentralRootLock>(
      new CentralRootLock(root, std::move(locked->fd), identity.st_dev, identity.st_ino, std::move(running)));
}

tallowmere_cli::Status CentralRootLock::check() {
  const std::string root = tallowmere_core::text::display(root_);
  const auto given_up_error = [&root] {
    return ErrorChain(fmt::format("the central root {} is held by another tallowmere-daemon", root)).told();
  };
  bool newly_given_up = false;
  int lock_failure = 0;
  {
    std::lock_guard lock(mutex_);
    if (given_up_) return std::unexpected(given_up_error());
    struct stat now {};
    if (::stat(root_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) return {};
    auto locked = lock_folder(root_);
    if (locked) {
      fd_ = std::move(locked->fd);
      device_ = locked->identity.st_dev;
      inode_ = locked->identity.st_ino;
      return {};
    }
    lock_failure = locked.error().error;
    if (lock_failure == EWOULDBLOCK) {
      given_up_ = true;
      newly_given_up = true;
    }
  }
  if (!newly_given_up) {
    return std::unexpected(tallowmere_cli::os_error(
        fmt::format("the central root {} is no longer the folder this service locked, and the one there now "
                    "cannot be locked",
                    root),
        lock_failure));
  }
  tallowmere_cli::console::err(fmt::format(
      "ERROR: the central root {} is no longer the folder this service locked, and another tallowmere-daemon holds "
      "the one there now; stopping, so that no save is recorded twice",
      root));
  running_->store(false);
  return std::unexpected(given_up_error());
}

bool CentralRootLock::given_up() const {
  std::lock_guard lock(mutex_);
  return given_up_;
}

}  // namespace tallowmere_daemon

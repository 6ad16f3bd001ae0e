#pragma once
// Following a watched path, the part every notification backend shares: what stands at the path
// (a folder the check accepted, open while anything of it is to be read; a folder it refused;
// none), the checks that decide, and when to look at the path again. A backend brings only the
// mechanism: it arms its system's watches where the follower asks (FollowBackend) and hands the
// follower what its system reported.
// A follower has no thread of its own and is not thread-safe: its backend drives it from one
// thread, and tests drive it directly, with a fake backend and times of their choosing.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "platform/file_watcher.h"
#include "posix.h"

namespace tallowmere_cli::platform {

using FollowClock = std::chrono::steady_clock;

// What a follower asks of its backend. Each call replaces everything the backend watched for this
// follower before.
class FollowBackend {
 public:
  // Watches the folder standing at `path`, open as `folder_fd` (the very folder checked, not
  // whatever the path leads to by now): when `accepted`, for every change directly in it;
  // otherwise only for what could change the check's mind (a name made, moved in or written).
  // Either way for its own going, and the folders above `path` for theirs, the direct parent also
  // for `path`'s name moved or deleted in it. Yields whether every folder above could be watched;
  // the errno when the folder itself could not.
  virtual std::expected<bool, int> watch_folder(const std::filesystem::path& path, int folder_fd, bool accepted) = 0;

  struct Armed {
    bool deepest = false;  // `deepest` itself is watched
    bool above = false;    // and so is every folder above it
  };
  // While no folder stands at the path: watches `deepest`, the deepest folder that stands along it,
  // for names made or moved in, and the folders above it for their going. An empty `deepest`:
  // nothing is watched.
  virtual Armed await_arrival(const std::filesystem::path& deepest) = 0;

  // Watches the folders above `path` afresh (they may be other folders now), keeping the accepted
  // folder's own watch; whether every one of them could be watched.
  virtual bool rewatch_above(const std::filesystem::path& path) = 0;

 protected:
  ~FollowBackend() = default;
};

// What a backend's system said about the path of an accepted folder, beside the changes in it.
enum class PathNews {
  None,
  // A folder above moved or went, the folder's name moved or went in its parent, or records were
  // lost: the path may lead elsewhere now.
  MayHaveMoved,
  // The folder itself was deleted, moved or unmounted: its own watch is over.
  FolderWatchEnded,
};

class PathFollower {
 public:
  enum class Stand {
    Accepted,  // a folder the check took stands at the path and is watched for changes
    Refused,   // a folder stands there, but the check refused it
    Missing,   // nothing (or no folder) stands there
  };

  // How often the path is looked at while no notification can tell what it leads to: while no
  // accepted folder stands there (a disk mounted at the path sends nothing, nor does a refused
  // folder whose check would now say yes for a reason it cannot see), and while a folder above
  // cannot be watched (no read permission, no watches left). Saves made meanwhile are found by the
  // report of every file that follows.
  static constexpr std::chrono::milliseconds slow_check_interval{2500};

  PathFollower(std::filesystem::path path, FolderCheck check, Channel<ChangeEvent>::Sender sender);

  // The first look at the path. Fails with the errno when no folder stands there or it cannot be
  // opened or watched; a folder the check refuses is no failure.
  std::expected<void, int> start(FollowBackend& backend, FollowClock::time_point now);

  // An accepted folder's changes, in the order reported, and what was said about its path. The
  // changes are sent on, each with the folder held open; a change of kind Any without paths stands
  // for changes lost, and becomes the report of every file in the folder. A change to the name the
  // check reads asks the check again, and once it refuses, the rest is not sent.
  void report(FollowBackend& backend, std::vector<ChangeEvent> changes, PathNews news, FollowClock::time_point now);

  // Something happened along the path of a refused or missing folder, or in the refused folder:
  // looks at the path again.
  void look_again(FollowBackend& backend, FollowClock::time_point now);

  // When the slow check is due: none while an accepted folder and every folder above it are
  // watched, or once ended.
  std::optional<FollowClock::time_point> next_slow_check() const;
  void slow_check(FollowBackend& backend, FollowClock::time_point now);

  // Sends nothing more: lets go of the sender. The backend lets go of its watches itself.
  void end();

  Stand stand() const { return stand_; }
  bool ended() const { return ended_; }
  const std::filesystem::path& path() const { return path_; }
  // The path's last component, as its parent's records name it.
  const std::string& name() const { return name_; }
  // While Missing: the deepest folder standing along the path, and the name in it awaited next.
  const std::filesystem::path& deepest() const { return deepest_; }
  const std::string& awaited_name() const { return awaited_name_; }

 private:
  std::expected<void, int> resolve(FollowBackend& backend, bool first, FollowClock::time_point now);
  bool await(FollowBackend& backend, FollowClock::time_point now, bool nothing_there);
  std::shared_ptr<const AcceptedFolder> folder_to_read(FollowBackend& backend, FollowClock::time_point now);
  bool still_at_path() const;

  std::filesystem::path path_;
  std::string name_;
  FolderCheck check_;
  Channel<ChangeEvent>::Sender sender_;

  Stand stand_ = Stand::Missing;
  // While Accepted: the folder's identity, and the folder open for as long as anything of it is
  // waiting to be read (events on their way, a batch). It is not kept open for nothing more: an
  // open folder keeps the disk it is on from being unmounted.
  tallowmere_core::posix::FileIdentity accepted_{};
  std::weak_ptr<const AcceptedFolder> held_;
  std::filesystem::path deepest_;  // while Missing
  std::string awaited_name_;
  bool complete_ = false;  // everything the stand needs watched is watched
  FollowClock::time_point next_check_{};
  bool ended_ = false;
};

}  // namespace tallowmere_cli::platform

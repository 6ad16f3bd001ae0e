#pragma once
// Change notifications for one folder, not recursive: the stand-in for the FSEvents stream that
// the watch loop reads. A FileWatcher forwards every change directly inside the folder, as a
// ChangeEvent, into a channel. What stands at the watched path and whether it is watched is
// decided by code that every backend shares (platform/path_follower.h); the backend brings only
// the mechanism, one source file per system, chosen by the build: on Linux, inotify
// (inotify_watcher.cpp).
#include <compare>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel.h"
#include "posix.h"
#include "unique_fd.h"

namespace tallowmere_cli::platform {

enum class EventKind { Any, Access, Create, Modify, Remove, Other };

// The folder that stood at the watched path when the watch's check accepted it, open: the
// descriptor with which the check read it. Whoever reads a file an event names opens it by name
// relative to `fd`, so what was checked is what is read, wherever the path leads by then.
// Immutable once made; shared by the events of that folder, and closed when the last of them (and
// whatever batch holds it) is done with it, so an idle watch keeps no disk from being unmounted.
struct AcceptedFolder {
  tallowmere_core::UniqueFd fd;
  tallowmere_core::posix::FileIdentity identity;
};

// One change: its kind and the full paths (watched folder / name) it concerns, in the order the
// system reported them. Kind Any means "may have changed in any way" (after lost events).
struct ChangeEvent {
  EventKind kind = EventKind::Any;
  std::vector<std::filesystem::path> paths;
  // The accepted folder the paths lie in; none only in events made up by hand.
  std::shared_ptr<const AcceptedFolder> folder{};
  bool operator==(const ChangeEvent&) const = default;
  // Any order will do; the channel needs one to find an equal event still waiting.
  auto operator<=>(const ChangeEvent&) const = default;
};

// Whether the folder now standing at the watched path is the one the caller wants watched. Called
// on the watcher's notification thread, one call at a time, whenever a folder is found at the path
// (at the start, after the path led elsewhere), while a folder is refused when something in it was
// created, moved in or written, when `reads` changes in an accepted folder, when an accepted folder
// no longer open is opened again for its next change, and at every slow check. `folder_fd` is the folder open for reading relative to it; -1 tells the check that no
// folder stands at the path (its answer is then not looked at). It must return soon and must not
// call back into the watcher. An empty check accepts every folder.
struct FolderCheck {
  std::function<bool(const std::filesystem::path& folder, int folder_fd)> accepts;
  // The name in the folder the check reads (the project's pointer file): a change to it in an
  // accepted folder asks the check again. Empty: none.
  std::filesystem::path reads;
};

// The contract every backend keeps:
// - Reports changes directly inside the watched folder (not in sub-folders) as ChangeEvents with
//   full paths, sent from a thread of the backend's own (which it may share among all watchers of
//   the process), from the moment watch() returns; an event the receiver is no longer there for
//   is dropped, and sending never blocks that thread.
// - When the system lost events, reports every file in the folder as one event of kind Any.
// - Watches the path, not the folder: when the folder is deleted, moved, replaced or unmounted, or
//   a folder above it moves, it waits for a folder to stand at the path again. A folder found
//   there is watched only once `accept` takes it, and is then reported whole, as one event of kind
//   Any, as after lost events; nothing is reported from a refused folder or while none stands
//   there. A change to the name the check reads asks it again; a folder it now refuses reports
//   nothing more. Every event carries the accepted folder it comes from, held open.
// - While it waits, it sleeps until the system reports a name made or moved in along the path (or
//   a change in the refused folder), and looks at the path itself only every few seconds, for what
//   no notification reports (a disk mounted at the path). While an accepted folder is watched it
//   sleeps until the system reports something.
// - stop() ends the watch: no event is sent after it returns, and the watcher lets go of the only
//   sender it was given, so a receiver whose senders all came from watchers reads "disconnected"
//   once they have stopped. A watch whose thread fails (out of memory) lets go of its sender too.
class FileWatcher {
 public:
  // Starts watching `folder`. Fails with the system's text ("... (os error N)") when the folder
  // cannot be watched at the start: missing, not a folder, or a system limit reached (the text
  // then names the limit and the setting that raises it). A folder present but refused by
  // `accept` is no failure: it is waited on as above.
  static std::expected<std::unique_ptr<FileWatcher>, std::string> watch(const std::filesystem::path& folder,
                                                                        Channel<ChangeEvent>::Sender sender,
                                                                        FolderCheck accept = {});

  // Stops the watch and waits until the notification thread is done with it, so no event is sent
  // after this returns. Idempotent. Not to be called from several threads at once, nor from a
  // FolderCheck.
  virtual void stop() = 0;
  virtual ~FileWatcher() = default;  // a backend stops in its destructor

  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

 protected:
  FileWatcher() = default;
};

// What a backend reports when it cannot tell what changed (events lost, the folder back at its
// path): one event of kind Any naming every regular file directly in the folder held open as
// `folder_fd` (symbolic links are not followed) as `folder` / name, in path order; no paths when
// the folder cannot be listed (`folder_fd` -1 included). The event's `folder` is left for the
// caller to set.
ChangeEvent recrawl(const std::filesystem::path& folder, int folder_fd);

}  // namespace tallowmere_cli::platform

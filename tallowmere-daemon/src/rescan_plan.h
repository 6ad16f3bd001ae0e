#pragma once
// What one rescan decides: which registry entry watches which history, which watchers stop and
// which start, from the registry's entries as they load (the history each pointer leads to), the
// watched-project map and the watchers already running. Nothing here reads a file, touches a
// thread or prints: the supervisor gathers the inputs and applies each decision (the map, the
// threads, the console lines), and tests run the rules as tables.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tallowmere_daemon::rescan_plan {

// A folder's identity on its file system.
struct FolderId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

// One registry entry.
struct Entry {
  std::string work_id;
  std::string project_path;  // as the registry writes it
};

// What loading an entry found, when it loaded.
struct Loaded {
  std::filesystem::path central_dir;  // the history its pointer leads to
  bool watch_enabled = false;
  std::chrono::seconds collapse_window{0};
  std::optional<FolderId> folder;  // the folder at its path, when it could be looked up
};

// A watcher the supervisor started, as the rescan finds it.
struct Watcher {
  std::string work_id;       // of the entry it was started for
  std::string project_path;  // as that entry gave it
  std::optional<std::filesystem::path> central_dir;  // the history it appends to; none when unknown
  std::optional<FolderId> folder;                     // the folder at its path now
  bool live = false;                                  // still wanted and not yet ended
};

// The watched-project map's entry of one work id.
struct Watched {
  std::string project_path;
  std::chrono::seconds collapse_window{0};
  std::size_t watcher = 0;  // its index among the watchers
};

enum class Reason { no_longer_watch_enabled, signing_interval_changed, relocated };

// What to do for one entry, applied in this order: the warnings (each printed when it first holds),
// the "Reconciling" line, the stops, the start (a "Watching" line and the watcher that gets the next
// index).
struct Decision {
  bool loaded = false;
  bool warn_skipping = false;         // unloadable and unwatched: "WARNING: skipping"
  bool pointer_names_another = false;  // its pointer names another work id: followed, and said
  std::optional<std::string> watched_as{};  // the work id that watches its history instead: said, not watched
  std::optional<Reason> reconcile{};        // its watcher is replaced or stopped, for this reason
  std::vector<std::size_t> stop{};          // watchers to stop, by index
  bool start = false;
  bool operator==(const Decision&) const = default;
};

// One rescan in progress: decides the entries in registry order, each decision seeing the ones
// before it.
class Planner {
 public:
  // `listed`: every entry of the registry, in its order. `map` refers to `watchers` by index.
  Planner(const std::vector<Entry>& listed, std::vector<Watcher> watchers, std::map<std::string, Watched> map);

  // The next entry's decision; `loaded` is none when it could not be loaded.
  Decision decide(const Entry& entry, const std::optional<Loaded>& loaded);
  // A watcher that was decided on but could not be started: as if it had ended at once.
  void start_failed(std::size_t watcher);

  // The watchers known so far: those given, then one per start decided, in that order.
  const std::vector<Watcher>& watchers() const { return watchers_; }
  const std::map<std::string, Watched>& map() const { return map_; }

 private:
  // The work id that watches, or is to watch, the history at `central_dir` instead of `entry`.
  std::optional<std::string> other_watcher_of(const Entry& entry, const std::filesystem::path& central_dir) const;
  void stop(std::size_t watcher, Decision& decision);

  std::set<std::string> listed_work_ids_;
  std::set<std::pair<std::string, std::string>> listed_entries_;  // (work id, project path)
  std::vector<Watcher> watchers_;
  std::map<std::string, Watched> map_;
  // Each history to the work id of the entry that watches it, among the entries decided so far.
  std::map<std::filesystem::path, std::string> claimed_;
};

// A whole rescan at once: the decisions for `entries` (each with what loading it found), in order.
std::vector<Decision> plan_rescan(const std::vector<std::pair<Entry, std::optional<Loaded>>>& entries,
                                  std::vector<Watcher> watchers, std::map<std::string, Watched> map);

}  // namespace tallowmere_daemon::rescan_plan

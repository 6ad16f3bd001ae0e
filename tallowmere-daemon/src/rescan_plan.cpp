#include "rescan_plan.h"

namespace tallowmere_daemon::rescan_plan {
namespace {

namespace fs = std::filesystem;

// Whether the watcher follows the folder of `entry`: the same path, or the same folder reached by
// another path.
bool holds_folder_of(const Watcher& watcher, const Entry& entry, const Loaded& loaded) {
  if (watcher.project_path == entry.project_path) return true;
  return watcher.folder && loaded.folder && *watcher.folder == *loaded.folder;
}

}  // namespace

Planner::Planner(const std::vector<Entry>& listed, std::vector<Watcher> watchers, std::map<std::string, Watched> map)
    : watchers_(std::move(watchers)), map_(std::move(map)) {
  for (const Entry& entry : listed) {
    listed_work_ids_.insert(entry.work_id);
    listed_entries_.emplace(entry.work_id, entry.project_path);
  }
}

void Planner::stop(std::size_t watcher, Decision& decision) {
  watchers_[watcher].live = false;
  // Its map entry goes with it, but never a successor's.
  if (auto it = map_.find(watchers_[watcher].work_id); it != map_.end() && it->second.watcher == watcher) {
    map_.erase(it);
  }
  decision.stop.push_back(watcher);
}

void Planner::start_failed(std::size_t watcher) {
  Decision ignored;
  stop(watcher, ignored);
}

// The entry the pointer names, for the same folder, comes first; then one decided earlier in this
// rescan; then the running watcher of an entry the registry still lists, so that the watcher of
// one history does not move from entry to entry when their order changes. An entry the pointer
// names is second only to one decided before it.
std::optional<std::string> Planner::other_watcher_of(const Entry& entry, const fs::path& central_dir) const {
  const std::string pointer_work_id = central_dir.filename().string();
  if (pointer_work_id != entry.work_id && listed_entries_.contains({pointer_work_id, entry.project_path})) {
    return pointer_work_id;
  }
  const auto claim = claimed_.find(central_dir);
  if (claim != claimed_.end() && claim->second != entry.work_id) return claim->second;
  if (pointer_work_id == entry.work_id) return std::nullopt;
  for (const Watcher& watcher : watchers_) {
    if (watcher.live && watcher.central_dir == central_dir && watcher.work_id != entry.work_id &&
        listed_work_ids_.contains(watcher.work_id)) {
      return watcher.work_id;
    }
  }
  return std::nullopt;
}

Decision Planner::decide(const Entry& entry, const std::optional<Loaded>& loaded) {
  Decision decision;
  const auto existing = map_.find(entry.work_id);
  // The watcher of the entry's map entry, when its history is known.
  const Watcher* existing_watcher = nullptr;
  if (existing != map_.end() && watchers_[existing->second.watcher].central_dir) {
    existing_watcher = &watchers_[existing->second.watcher];
  }

  if (!loaded) {
    // A watched project that is briefly unreadable keeps its watcher, silently, and the history
    // that watcher appends to stays its own.
    if (existing == map_.end()) {
      decision.warn_skipping = true;
    } else if (existing_watcher != nullptr) {
      claimed_.emplace(*existing_watcher->central_dir, entry.work_id);
    }
    return decision;
  }
  decision.loaded = true;
  const fs::path& central_dir = loaded->central_dir;

  // The registry has given this folder to this entry: a watcher whose own entry has left the
  // registry would go on recording its saves into a history nobody lists (the folder initialised
  // again under a new work id, say), beside whichever watcher this entry gets.
  for (std::size_t i = 0; i < watchers_.size(); ++i) {
    const Watcher& watcher = watchers_[i];
    if (watcher.live && !listed_work_ids_.contains(watcher.work_id) && holds_folder_of(watcher, entry, *loaded)) {
      stop(i, decision);
    }
  }

  decision.pointer_names_another = central_dir.filename().string() != entry.work_id;
  // One history, one watcher: a second entry that leads to it stays unwatched, and a watcher it
  // had is stopped.
  if (auto owner = other_watcher_of(entry, central_dir)) {
    decision.watched_as = std::move(owner);
    if (existing != map_.end()) stop(existing->second.watcher, decision);
    return decision;
  }

  if (existing != map_.end()) {
    const bool same_path = existing->second.project_path == entry.project_path;
    // A pointer file that now names another history moves the project as much as a new folder.
    const bool same_history = existing_watcher == nullptr || existing_watcher->central_dir == central_dir;
    if (same_path && same_history && existing->second.collapse_window == loaded->collapse_window &&
        loaded->watch_enabled) {
      claimed_.emplace(central_dir, entry.work_id);
      return decision;
    }
    decision.reconcile = !loaded->watch_enabled        ? Reason::no_longer_watch_enabled
                         : same_path && same_history ? Reason::signing_interval_changed
                                                     : Reason::relocated;
    stop(existing->second.watcher, decision);
  }
  if (!loaded->watch_enabled) return decision;

  // The watcher of an entry that has left the registry, or of one the pointer does not name, gives
  // way to this one.
  for (std::size_t i = 0; i < watchers_.size(); ++i) {
    const Watcher& watcher = watchers_[i];
    if (watcher.live && watcher.central_dir == central_dir && watcher.work_id != entry.work_id) stop(i, decision);
  }
  claimed_.emplace(central_dir, entry.work_id);
  decision.start = true;
  watchers_.push_back(Watcher{entry.work_id, entry.project_path, central_dir, loaded->folder, true});
  map_.insert_or_assign(entry.work_id, Watched{entry.project_path, loaded->collapse_window, watchers_.size() - 1});
  return decision;
}

std::vector<Decision> plan_rescan(const std::vector<std::pair<Entry, std::optional<Loaded>>>& entries,
                                  std::vector<Watcher> watchers, std::map<std::string, Watched> map) {
  std::vector<Entry> listed;
  listed.reserve(entries.size());
  for (const auto& [entry, loaded] : entries) listed.push_back(entry);
  Planner planner(listed, std::move(watchers), std::move(map));
  std::vector<Decision> decisions;
  decisions.reserve(entries.size());
  for (const auto& [entry, loaded] : entries) decisions.push_back(planner.decide(entry, loaded));
  return decisions;
}

}  // namespace tallowmere_daemon::rescan_plan

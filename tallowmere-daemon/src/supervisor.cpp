#include "supervisor.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "cmd_watch.h"
#include "console.h"
#include "ipc.h"
#include "registry.h"
#include "rescan_plan.h"
#include "text.h"
#include "timestamp.h"

namespace tallowmere_daemon::supervisor {
namespace {

namespace fs = std::filesystem;
using tallowmere_cli::ErrorChain;
using tallowmere_cli::Status;
namespace console = tallowmere_cli::console;

// What the registry holds is shown on one line whatever it is.
std::string shown(std::string_view value) { return tallowmere_core::text::escape_control(value); }

bool is_watch_enabled(const tallowmere_core::ProjectConfig& config) {
  const std::string& mode = config.checkpoint_policy.mode;
  return mode == "hybrid" || mode == "event_triggered";
}

std::chrono::seconds collapse_window_of(const tallowmere_core::ProjectConfig& config) {
  const auto minutes = config.checkpoint_policy.collapse_window_minutes;
  return std::chrono::seconds(minutes ? static_cast<std::int64_t>(*minutes) * 60 : 0);
}

// The watch loop counts its window in nanoseconds, which cover only about 292 years; the
// configuration allows 2^32 minutes. A longer window is as good as endless, so it saturates
// rather than wrapping into a negative one.
std::chrono::nanoseconds loop_window(std::chrono::seconds window) {
  constexpr auto longest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  return window >= longest ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(window);
}

// A thread boundary: an exception that left the loop would end the whole process, so it becomes
// an error chain like any other failure of the loop.
Status run_guarded(const WatchLoop& loop, tallowmere_cli::LoadedProject project, std::chrono::nanoseconds window,
                   ipc::RunningFlag running) noexcept {
  try {
    return loop(std::move(project), window, std::move(running));
  } catch (...) {
    return std::unexpected(ErrorChain(tallowmere_cli::current_exception_text()).context("watcher thread failed"));
  }
}

// Removes the map entry of `work_id` only while it still belongs to the watcher of `flag`: a
// stopped watcher must never remove its successor's entry.
void remove_own_entry(ipc::WatchedProjects& watched, const std::string& work_id, const ipc::RunningFlag& flag) {
  std::lock_guard lock(watched.mutex);
  auto it = watched.by_work_id.find(work_id);
  if (it != watched.by_work_id.end() && it->second.running == flag) watched.by_work_id.erase(it);
}

void report_stopped(const std::string& project_path, const std::string& work_id, const ErrorChain& error) {
  console::err(fmt::format("ERROR: watcher for {} ({}) stopped: {}", shown(project_path), shown(work_id), error.one_line()));
}

std::string display_title(const tallowmere_core::RegistryEntry& entry) { return shown(entry.title.value_or("untitled")); }

// The body of one watcher thread. It catches everything itself, so `finished` is always set and the
// process never ends because of one project.
tallowmere_core::UniqueFunction<void()> watcher_body(WatchLoop loop, tallowmere_cli::LoadedProject project,
                                                     std::chrono::nanoseconds window, ipc::RunningFlag flag,
                                                     std::shared_ptr<std::atomic<bool>> finished,
                                                     ipc::WatchedMap watched, std::string work_id,
                                                     std::string project_path) {
  return [loop = std::move(loop), project = std::move(project), window, flag = std::move(flag),
          finished = std::move(finished), watched = std::move(watched), work_id = std::move(work_id),
          project_path = std::move(project_path)]() mutable noexcept {
    const Status result = run_guarded(loop, std::move(project), window, flag);
    try {
      if (!result) report_stopped(project_path, work_id, result.error());
    } catch (...) {
      // A line that cannot be printed does not keep the entry in the map.
    }
    try {
      remove_own_entry(*watched, work_id, flag);
    } catch (...) {
      // Only a broken mutex throws here; the entry then stays until the next replacement.
    }
    finished->store(true);
  };
}

// A folder's identity, symbolic links followed; none when nothing can be looked up there.
std::optional<rescan_plan::FolderId> folder_at(const std::string& path) {
  struct stat found {};
  if (::stat(path.c_str(), &found) != 0 || !S_ISDIR(found.st_mode)) return std::nullopt;
  return rescan_plan::FolderId{static_cast<std::uint64_t>(found.st_dev), static_cast<std::uint64_t>(found.st_ino)};
}

bool is_live(const Watcher& watcher) { return watcher.running->load() && !watcher.finished->load(); }

std::vector<rescan_plan::Entry> listed_entries(const tallowmere_core::Registry& registry) {
  std::vector<rescan_plan::Entry> listed;
  listed.reserve(registry.projects.size());
  for (const auto& entry : registry.projects) listed.push_back({entry.work_id, entry.project_path});
  return listed;
}

// What one rescan starts from and learns as it visits the registry's entries in order: the planner
// with the watchers and the map as they stood, and the running flag of each of the planner's
// watchers, by index.
struct Pass {
  Pass(const tallowmere_core::Registry& registry, const State& state) : planner(planner_for(registry, state, flags)) {}

  static rescan_plan::Planner planner_for(const tallowmere_core::Registry& registry, const State& state,
                                          std::vector<ipc::RunningFlag>& flags) {
    std::vector<rescan_plan::Watcher> watchers;
    for (const auto& watcher : state.watchers) {
      watchers.push_back({watcher.work_id, watcher.project_path, watcher.central_dir, folder_at(watcher.project_path),
                          is_live(watcher)});
      flags.push_back(watcher.running);
    }
    std::map<std::string, rescan_plan::Watched> map;
    std::lock_guard lock(state.watched->mutex);
    for (const auto& [work_id, project] : state.watched->by_work_id) {
      const auto index = static_cast<std::size_t>(std::find(flags.begin(), flags.end(), project.running) - flags.begin());
      if (index == flags.size()) {
        // An entry whose thread this supervisor does not hold: stopped by its flag like any other.
        watchers.push_back({work_id, project.project_path, std::nullopt, std::nullopt, project.running->load()});
        flags.push_back(project.running);
      }
      map.emplace(work_id, rescan_plan::Watched{project.project_path, project.collapse_window, index});
    }
    return rescan_plan::Planner(listed_entries(registry), std::move(watchers), std::move(map));
  }

  static std::string entry_key(const std::string& work_id, const std::string& project_path) {
    return work_id + '\0' + project_path;
  }

  std::vector<ipc::RunningFlag> flags;  // declared first: the planner's constructor fills it
  rescan_plan::Planner planner;
  std::map<std::string, std::vector<std::string>> warnings;  // becomes State::entry_warnings
};

// The old watcher is not waited for; it sees its flag in its own time and its handle stays.
void stop_watcher(State& state, const std::string& work_id, const ipc::RunningFlag& flag) {
  flag->store(false);
  remove_own_entry(*state.watched, work_id, flag);
}

// Starts the watcher of `entry`; its running flag, whether or not its thread could be started.
ipc::RunningFlag start_watcher(State& state, const Options& options, const tallowmere_core::RegistryEntry& entry,
                               tallowmere_cli::LoadedProject project, std::chrono::seconds window, bool& started) {
  console::out(fmt::format("Watching {} ({})", shown(entry.project_path), display_title(entry)));
  project.paths.central_root_check = options.central_root_check;
  // Everything that allocates comes before the map entry: a pass that fails on the way leaves no
  // entry without a watcher, which the next rescan would keep as watched.
  auto flag = std::make_shared<tallowmere_cli::Flag>(true);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Watcher kept{{}, flag, finished, entry.work_id, entry.project_path, project.paths.central_dir};
  ipc::WatchedProject watched{entry.project_path, entry.title, window, tallowmere_core::timestamp::now_local(), flag};
  WatchLoop loop = options.watch_loop ? options.watch_loop : WatchLoop(tallowmere_cli::cmd_watch::run_loop);
  auto body = watcher_body(std::move(loop), std::move(project), loop_window(window), flag, std::move(finished),
                           state.watched, entry.work_id, entry.project_path);
  // Room for the handle first, so that once the thread runs nothing can fail before it is kept.
  state.watchers.reserve(state.watchers.size() + 1);
  {
    std::lock_guard lock(state.watched->mutex);
    state.watched->by_work_id.insert_or_assign(entry.work_id, std::move(watched));
  }
  started = false;
  try {
    kept.thread = options.start_watcher_thread ? options.start_watcher_thread(std::move(body))
                                               : std::thread(std::move(body));
    state.watchers.push_back(std::move(kept));
    started = true;
  } catch (const std::system_error& error) {
    // The entry was put in only for this watcher; without it the next rescan sees the project as
    // unwatched and tries again.
    remove_own_entry(*state.watched, entry.work_id, flag);
    report_stopped(entry.project_path, entry.work_id,
                   tallowmere_cli::os_error("failed to start the watcher thread", error.code().value()));
  } catch (const std::exception& error) {
    remove_own_entry(*state.watched, entry.work_id, flag);
    report_stopped(entry.project_path, entry.work_id,
                   ErrorChain(error.what()).context("failed to start the watcher thread"));
  }
  return flag;
}

// Prints those of the entry's warnings that the previous rescan did not find, and keeps them all.
void warn_once(const State& state, Pass& pass, const std::string& key, std::vector<std::string> warnings) {
  const auto before = state.entry_warnings.find(key);
  for (const auto& line : warnings) {
    const bool printed = before != state.entry_warnings.end() &&
                         std::find(before->second.begin(), before->second.end(), line) != before->second.end();
    if (!printed) console::err(line);
  }
  auto& kept = pass.warnings[key];
  kept.insert(kept.end(), std::make_move_iterator(warnings.begin()), std::make_move_iterator(warnings.end()));
}

const char* reason_text(rescan_plan::Reason reason) {
  switch (reason) {
    case rescan_plan::Reason::no_longer_watch_enabled:
      return "no longer watch-enabled";
    case rescan_plan::Reason::signing_interval_changed:
      return "signing interval changed";
    case rescan_plan::Reason::relocated:
      return "relocated";
  }
  return "relocated";
}

// Loads the entry, has the planner decide, and applies the decision: console lines, stops, start.
void reconcile(State& state, const Options& options, Pass& pass, const tallowmere_core::RegistryEntry& entry) {
  const std::string key = Pass::entry_key(entry.work_id, entry.project_path);
  auto loaded = tallowmere_cli::project::load_project(entry.project_path);
  std::optional<rescan_plan::Loaded> found;
  if (loaded) {
    found = rescan_plan::Loaded{loaded->paths.central_dir, is_watch_enabled(loaded->config),
                                collapse_window_of(loaded->config), folder_at(entry.project_path)};
  }
  const rescan_plan::Decision decision = pass.planner.decide({entry.work_id, entry.project_path}, found);

  if (!loaded) {
    if (decision.warn_skipping) {
      console::err(fmt::format("WARNING: skipping {} ({}): {}", shown(entry.title.value_or(entry.project_path)),
                               shown(entry.work_id), loaded.error().one_line()));
    }
    // What was last found about its pointer is not news when it loads again.
    if (auto before = state.entry_warnings.find(key); before != state.entry_warnings.end()) {
      pass.warnings[key] = before->second;
    }
    return;
  }

  const fs::path& central_dir = loaded->paths.central_dir;
  const std::string history = shown(tallowmere_core::text::display(central_dir));
  std::vector<std::string> warnings;
  if (decision.pointer_names_another) {
    warnings.push_back(fmt::format(
        "WARNING: the pointer file {} names work id {}, not the registry's {}; following the pointer to {}",
        shown(tallowmere_core::text::display(loaded->paths.pointer_file)), shown(central_dir.filename().string()),
        shown(entry.work_id), history));
  }
  if (decision.watched_as) {
    warnings.push_back(fmt::format("WARNING: not watching {} ({}): its project, {}, is already watched as {}",
                                   shown(entry.project_path), shown(entry.work_id), history,
                                   shown(*decision.watched_as)));
  }
  warn_once(state, pass, key, std::move(warnings));
  if (decision.reconcile) {
    console::out(fmt::format("Reconciling {} ({}): {}", shown(entry.project_path), display_title(entry),
                             reason_text(*decision.reconcile)));
  }
  for (const std::size_t watcher : decision.stop) {
    stop_watcher(state, pass.planner.watchers()[watcher].work_id, pass.flags[watcher]);
  }
  if (!decision.start) return;
  bool started = false;
  const auto window = collapse_window_of(loaded->config);
  pass.flags.push_back(start_watcher(state, options, entry, std::move(*loaded), window, started));
  if (!started) pass.planner.start_failed(pass.flags.size() - 1);
}

// Threads that have marked themselves finished are past their last act, so joining them does not
// wait.
void release_finished(State& state) {
  std::erase_if(state.watchers, [](Watcher& watcher) {
    if (!watcher.finished->load()) return false;
    watcher.thread.join();
    return true;
  });
}

// Requests that come within this time of a rescan's start wait for its end and make one rescan
// together, so that a client asking again and again does not keep every project reloading.
constexpr auto rescan_spacing = std::chrono::milliseconds(200);

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds interval) {
  const auto start = std::chrono::steady_clock::now();
  return interval >= std::chrono::steady_clock::time_point::max() - start ? std::chrono::steady_clock::time_point::max()
                                                                          : start + interval;
}

// Sleeps until the next rescan is due, a rescan is requested or the service stops, whichever
// comes first; a request is taken no sooner than `rescan_spacing` after `last_began`, the start of
// the rescan before. Both flags wake it, so it looks at them only when one of them has changed;
// a request already pending changes nothing, so the wait for the spacing to pass is no poll.
// Throws std::bad_alloc when it cannot subscribe to the flags.
void wait_for_next_rescan(const tallowmere_cli::SharedFlag& running, const State& state,
                          std::chrono::nanoseconds interval, std::chrono::steady_clock::time_point last_began) {
  const auto deadline = deadline_after(interval);
  const auto earliest_request = last_began + rescan_spacing;
  tallowmere_cli::Wakeup wakeup;
  const auto stop_wakes = wakeup.follow(*running);
  const auto request_wakes = wakeup.follow(*state.rescan);
  while (true) {
    if (!running->load()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    if (!state.rescan->load()) {
      wakeup.wait_until(deadline);
    } else if (now < earliest_request) {
      wakeup.wait_until(std::min(deadline, earliest_request));
    } else if (state.rescan->exchange(false)) {
      // An exchange, not a store: a request made right after it is kept for the next rescan.
      return;
    }
  }
}

// The same wait after a pass that failed, most likely for want of memory: it allocates nothing,
// and so looks at the flags every 200 ms instead of being woken.
void poll_for_next_rescan(const tallowmere_cli::SharedFlag& running, const State& state,
                          std::chrono::nanoseconds interval, std::chrono::steady_clock::time_point last_began) {
  constexpr auto poll = std::chrono::milliseconds(200);
  const auto deadline = deadline_after(interval);
  const auto earliest_request = last_began + rescan_spacing;
  while (running->load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    if (now >= earliest_request && state.rescan->exchange(false)) return;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, poll));
  }
}

// One line for a pass that failed as a whole; the loop goes on. A line that cannot be printed is
// lost rather than ending the loop.
void report_pass_failure() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    try {
      console::err("ERROR: rescan failed: out of memory");
    } catch (...) {
    }
  } catch (...) {
    try {
      console::err("ERROR: rescan failed: " + tallowmere_cli::current_exception_text());
    } catch (...) {
    }
  }
}

void warn_control_socket(const std::string& cause) {
  console::err("WARNING: daemon control socket unavailable: " + cause);
}

std::thread start_server(const tallowmere_cli::SharedFlag& running, const State& state) {
  try {
    return std::thread([running, watched = state.watched, rescan_flag = state.rescan]() noexcept {
      try {
        ipc::serve(running, watched, rescan_flag);
      } catch (...) {
        warn_control_socket(tallowmere_cli::current_exception_text());
      }
    });
  } catch (const std::system_error& error) {
    // The service goes on without its control socket: watching matters more than answering.
    warn_control_socket(tallowmere_cli::os_error("failed to start its thread", error.code().value()).one_line());
  } catch (...) {
    try {
      const auto cause = ErrorChain(tallowmere_cli::current_exception_text()).context("failed to start its thread");
      warn_control_socket(cause.one_line());
    } catch (...) {
    }
  }
  return {};
}

// Stops and joins every thread of one run of the supervisor, however the run ends: a std::thread
// still joinable when it goes would end the process. The server follows the service-wide flag,
// which is why a run that ends any other way than by that flag clears it first.
class Shutdown {
 public:
  Shutdown(const tallowmere_cli::SharedFlag& running, State& state, std::thread& server)
      : running_(running), state_(state), server_(server) {}
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;
  ~Shutdown() {
    try {
      running_->store(false);
    } catch (...) {
    }
    try {
      stop_watchers(state_);
    } catch (...) {
      // Only a broken mutex throws there; the state's own destructor tries again.
    }
    if (server_.joinable()) server_.join();
  }

 private:
  const tallowmere_cli::SharedFlag& running_;
  State& state_;
  std::thread& server_;
};

}  // namespace

State::~State() { stop_watchers(*this); }

void rescan(State& state, const Options& options) {
  // Nothing is read or started under a root this service no longer holds.
  if (options.central_root_check) {
    if (auto held = options.central_root_check(); !held) {
      if (!held.error().was_told()) console::err("WARNING: failed to read project registry: " + held.error().one_line());
      return;
    }
  }
  auto root = tallowmere_cli::project::central_root();
  if (!root) {
    console::err("WARNING: failed to read project registry: " + root.error().one_line());
    return;
  }
  const auto path = *root / "registry.json";
  auto registry = tallowmere_core::registry::load_registry(path);
  if (!registry) {
    const auto error = ErrorChain(registry.error()).context("failed to load " + tallowmere_core::text::display(path));
    console::err("WARNING: failed to read project registry: " + error.one_line());
    return;
  }
  Pass pass(*registry, state);
  // A rescan that has begun is finished, also when the service is being stopped meanwhile.
  for (const auto& entry : registry->projects) reconcile(state, options, pass, entry);
  state.entry_warnings = std::move(pass.warnings);
}

void stop_watchers(State& state) {
  {
    std::lock_guard lock(state.watched->mutex);
    for (auto& [work_id, project] : state.watched->by_work_id) project.running->store(false);
  }
  // Every started watcher, also one whose entry is gone, is told to stop before any join, so the
  // joins overlap rather than add up.
  for (auto& watcher : state.watchers) watcher.running->store(false);
  for (auto& watcher : state.watchers) watcher.thread.join();
  state.watchers.clear();
}

void run(const tallowmere_cli::SharedFlag& running, const Options& options, State& state) {
  std::thread server;
  const Shutdown shutdown(running, state, server);
  if (options.serve_control_socket) server = start_server(running, state);

  while (running->load()) {
    const auto began = std::chrono::steady_clock::now();
    // A pass that throws (memory running out in a rescan, or in the wait's subscriptions) fails
    // alone: the next rescan comes when it is due, as after any other pass.
    try {
      rescan(state, options);
      release_finished(state);
      wait_for_next_rescan(running, state, options.rescan_interval, began);
      continue;
    } catch (...) {
      report_pass_failure();
    }
    poll_for_next_rescan(running, state, options.rescan_interval, began);
  }
}

}  // namespace tallowmere_daemon::supervisor

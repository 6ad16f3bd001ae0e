#include "cmd_watch.h"

#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "checkpoint_ops.h"
#include "checkpoint_ops_batch.h"
#include "checkpoint_ops_tail_repair.h"
#include "cmd_watch_folder_check.h"
#include "console.h"
#include "daw.h"
#include "pointer.h"
#include "posix.h"
#include "text.h"

namespace tallowmere_cli::cmd_watch {

namespace fs = std::filesystem;
using platform::ChangeEvent;
using tallowmere_core::text::display;
using tallowmere_core::text::escape_control;

std::vector<std::string> startup_lines(const fs::path& root, std::chrono::nanoseconds collapse_window,
                                       std::optional<std::uint32_t> configured_minutes) {
  std::string extensions;
  for (const auto& row : tallowmere_core::daw::extension_table) {
    if (!extensions.empty()) extensions += ", ";
    extensions += '.';
    extensions += row.extension;
  }
  std::vector<std::string> lines{fmt::format("Watching {} for changes to: {}", display(root), extensions)};
  if (collapse_window != collapse_window.zero()) {
    // A window too long for nanoseconds reaches the loop saturated; only the configured minutes
    // still say how long it is.
    const bool saturated = collapse_window == std::chrono::nanoseconds::max() && configured_minutes;
    const double seconds = saturated ? static_cast<double>(*configured_minutes) * 60
                                     : std::chrono::duration<double>(collapse_window).count();
    lines.push_back(fmt::format("Collapse window: {:.1f}s (rapid saves collapse into one checkpoint)", seconds));
  }
  lines.emplace_back("Press Ctrl-C to stop.");
  return lines;
}

std::string dropped_saves_line(const fs::path& shown_root, const std::string& work_id,
                               const std::vector<fs::path>& files) {
  std::string names;
  for (const fs::path& file : files) {
    if (!names.empty()) names += ", ";
    names += display(file.filename());
  }
  return fmt::format("WARNING: {} no longer holds the folder of project {} that was being watched; the saves of {} "
                     "waiting there were not recorded",
                     display(shown_root), escape_control(work_id), names);
}

BatchResult process_batch(LoadedProject& project, const std::vector<fs::path>& batch,
                          const checkpoint_ops::BatchFolder& folder, const fs::path& canonical_root,
                          const std::string& contributor_id, const tallowmere_core::SigningKey& key,
                          const checkpoint_ops::BeforeRead& before_read) {
  auto filtered = checkpoint_ops::filter_changes(batch, folder.fd, canonical_root, project.ledger.entries, before_read);
  BatchResult result{std::move(filtered.unchanged), {}};
  auto& reads = result.reads;
  if (filtered.changed.empty()) return result;
  // What the change source delivered so far is taken in before the attempt counts as begun, so
  // that a failed attempt covers it (below).
  if (before_read) before_read();
  const auto attempt_began = Clock::now();
  auto outcome = checkpoint_ops::checkpoint_batch(project, folder, filtered.changed, contributor_id, key, before_read);
  if (!outcome) {
    // A problem already told once for the whole service (its central root given up) needs no line per save.
    if (!outcome.error().was_told()) console::err("ERROR: checkpoint failed: " + outcome.error().one_line());
    // A failed batch is not retried: the notifications of its files that were already waiting
    // when the attempt began report the very save that failed (a file written in many pieces
    // would otherwise fail once per piece). Only a later save brings the files back.
    for (const fs::path& file : filtered.changed) reads.push_back(checkpoint_ops::FileRead{file, attempt_began});
    return result;
  }
  reads.insert(reads.end(), outcome->reads.begin(), outcome->reads.end());
  if (outcome->abandoned) {
    result.dropped = std::move(outcome->dropped);
    return result;
  }
  if (outcome->files.empty()) return result;  // every file was left out, and nothing appended
  // Later change filters compare against this entry's references.
  project.ledger.entries.push_back(outcome->entry);
  console::out(checkpoint_ops::checkpoint_line(*outcome));
  return result;
}

Result<WatchSession> WatchSession::start(LoadedProject project, std::chrono::nanoseconds collapse_window) {
  if (project.ledger.trailing_incomplete) {
    if (auto repaired = checkpoint_ops::repair_ledger_tail(project.paths, *project.ledger.trailing_incomplete);
        !repaired) {
      return std::unexpected(std::move(repaired.error()));
    }
    project.ledger.trailing_incomplete.reset();
  }
  // A manifest left behind its ledger would show the wrong count in `status` until the next
  // checkpoint; it never stops the watch.
  if (auto settled = checkpoint_ops::settle_manifest_head(project.paths, project.manifest); !settled) {
    console::err(fmt::format("WARNING: failed to bring {} up to date with the ledger: {}",
                             display(project.paths.manifest_file), settled.error().one_line()));
  }

  auto identity = find_signing_key(project.manifest, project.paths);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (auto warning = mismatched_key_warning(*identity, project.paths)) console::err(*warning);

  std::error_code canonical_error;
  fs::path canonical_root = fs::canonical(project.paths.root, canonical_error);
  if (canonical_error) canonical_root = project.paths.root;

  auto [sender, receiver] = Channel<ChangeEvent>::create();
  // The project's work id is the one its pointer file gave at the load: the name of its central
  // directory. Another folder at the path (another project moved there, a template, an empty
  // mount point, this one initialised again as another project) is not this project's, and
  // nothing in it may reach this ledger.
  platform::FolderCheck accept{
      [check = ProjectFolderCheck(project.paths.root, project.paths.central_dir.filename().string())](
          const fs::path& folder, int folder_fd) mutable { return check(folder, folder_fd, Clock::now()); },
      fs::path(pointer::file_name)};
  auto watcher = platform::FileWatcher::watch(canonical_root, std::move(sender), std::move(accept));
  if (!watcher) {
    return std::unexpected(
        ErrorChain(std::move(watcher.error())).context(fmt::format("failed to watch {}", display(canonical_root))));
  }

  const auto configured_minutes = project.config.checkpoint_policy.collapse_window_minutes;
  for (const std::string& line : startup_lines(project.paths.root, collapse_window, configured_minutes)) {
    console::out(line);
  }
  return WatchSession(std::move(project), std::move(*identity), std::move(canonical_root), std::move(*watcher),
                      std::move(receiver), collapse_window);
}

WatchSession::WatchSession(LoadedProject project, SigningIdentity identity, fs::path canonical_root,
                           std::unique_ptr<platform::FileWatcher> watcher,
                           Channel<ChangeEvent>::Receiver receiver, std::chrono::nanoseconds collapse_window)
    : project_(std::move(project)),
      identity_(std::move(identity)),
      canonical_root_(canonical_root),
      watcher_(std::move(watcher)),
      receiver_(std::move(receiver)),
      pending_(std::move(canonical_root), collapse_window),
      work_id_(project_.paths.central_dir.filename().string()) {}

WatchSession::~WatchSession() {
  // A moved-from session has no watcher and nothing to stop.
  if (watcher_) watcher_->stop();
}

bool WatchSession::step(const Flag* running) {
  std::optional<ReceivedEvent> next;
  if (auto taken = received_.pop()) {
    next = ReceivedEvent{std::move(taken->first), taken->second};
  } else {
    // Subscribed before the flag is read: a stop between the read and the wait still ends it.
    Flag::Subscription stop_ends_wait;
    if (running != nullptr) stop_ends_wait = running->subscribe([waker = receiver_.waker()] { waker.wake(); });
    const auto now = Clock::now();
    const auto wait = running == nullptr ? pending_.receive_timeout(now)
                      : running->load()  ? pending_.time_to_deadline(now)
                                         : std::chrono::nanoseconds::zero();
    auto event = receiver_.receive(wait);
    if (!event && event.error() == ReceiveFailure::Disconnected) return false;
    if (event) next = ReceivedEvent{std::move(*event), Clock::now()};
  }
  if (next) {
    // Saves are read from the folder they were reported from, and from no other: an event from
    // another folder means the folder at the path changed while they waited.
    const auto& from = next->event.folder;
    const bool same_folder =
        batch_folder_ == from || (batch_folder_ && from && batch_folder_->identity == from->identity);
    if (pending_.collecting() && !same_folder) {
      const auto left = pending_.take_all();
      auto left_folder = std::exchange(batch_folder_, nullptr);
      // A watcher told to stop does not sit in settle waits for saves it would drop anyway.
      if (running == nullptr || running->load()) drop_batch(left, left_folder);
    }
    const bool idle = !pending_.collecting();
    pending_.add(next->event, next->received, Clock::now());
    if (idle && pending_.collecting()) batch_folder_ = from;
  }
  // A time-out still lets a due batch go: its deadline may have passed while nothing arrived.
  if (auto batch = pending_.take_due(Clock::now())) {
    auto folder = std::exchange(batch_folder_, nullptr);
    // A watcher told to stop may already have a successor watching the same folder, which records
    // these saves itself; checkpointing them here too would record each one twice.
    if (running != nullptr && !running->load()) return true;
    if (!folder || !still_watched(*folder)) {
      drop_batch(*batch, folder);
      return true;
    }
    // Each read of the batch first takes in what the change source has delivered, so that the
    // notifications of writes it will see are known to precede it. Notifications taken in later
    // (from the channel, after the batch) may report writes the read missed, and always count.
    const checkpoint_ops::BatchFolder from{folder->fd.get(), [this, &folder] { return still_watched(*folder); }};
    const auto result = process_batch(project_, *batch, from, canonical_root_, identity_.contributor.contributor_id,
                                      identity_.key, [this] { take_in_waiting_events(); });
    for (const auto& read : result.reads) pending_.note_read(read.file, read.began);
    if (!result.dropped.empty()) warn_dropped(result.dropped, folder);
  }
  return true;
}

bool WatchSession::still_watched(const platform::AcceptedFolder& folder) const {
  const auto at_path = tallowmere_core::posix::identity_at(canonical_root_);
  if (!at_path || *at_path != folder.identity) return false;
  // Its pointer file may have been replaced since the change source last looked (the folder
  // initialised again as another project).
  return !foreign_folder_finding(canonical_root_, folder.fd.get(), work_id_);
}

void WatchSession::drop_batch(const std::vector<fs::path>& batch,
                              const std::shared_ptr<const platform::AcceptedFolder>& folder) {
  std::vector<fs::path> changed = batch;
  if (folder) {
    // Read only to tell whether anything is lost: a folder that merely moved away and back, or a
    // report of everything in it, holds nothing new, and dropping that is no news.
    auto filtered = checkpoint_ops::filter_changes(batch, folder->fd.get(), canonical_root_, project_.ledger.entries,
                                                   [this] { take_in_waiting_events(); });
    for (const auto& read : filtered.unchanged) pending_.note_read(read.file, read.began);
    changed = std::move(filtered.changed);
  }
  if (!changed.empty()) warn_dropped(changed, folder);
}

void WatchSession::warn_dropped(const std::vector<fs::path>& files,
                                const std::shared_ptr<const platform::AcceptedFolder>& folder) {
  // The saves that went on reaching a folder after it left say nothing the first warning did not.
  const bool warned = folder && !warned_about_.owner_before(folder) && !folder.owner_before(warned_about_);
  if (warned) return;
  console::err(dropped_saves_line(project_.paths.root, work_id_, files));
  warned_about_ = folder;
}

void WatchSession::take_in_waiting_events() {
  while (auto event = receiver_.try_receive()) received_.push(std::move(*event), Clock::now());
}

void WatchSession::finish() {
  if (finished_) return;
  finished_ = true;
  console::out("Stopped watching.");
  // Saves still collecting are dropped rather than checkpointed: a stopping watcher must not sit
  // in settle waits, and a later save of those files is seen by the next watcher.
  pending_ = PendingSaves(canonical_root_, std::chrono::nanoseconds::zero());
  batch_folder_.reset();
  received_.clear();
  if (watcher_) watcher_->stop();
}

void watch_until_stopped(WatchSession& session, const Flag& running) {
  while (running.load() && session.step(&running)) {
  }
  session.finish();
}

Status run_loop(LoadedProject project, std::chrono::nanoseconds collapse_window, SharedFlag running) {
  auto session = WatchSession::start(std::move(project), collapse_window);
  if (!session) return std::unexpected(std::move(session.error()));
  watch_until_stopped(*session, *running);
  return {};
}

}  // namespace tallowmere_cli::cmd_watch

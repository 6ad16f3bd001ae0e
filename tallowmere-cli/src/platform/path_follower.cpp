#include "platform/path_follower.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/stat.h>

namespace tallowmere_cli::platform {

namespace fs = std::filesystem;
using tallowmere_core::UniqueFd;
namespace posix = tallowmere_core::posix;

namespace {

// A path that keeps changing is followed this many rounds in one go; the slow check does the rest.
constexpr int most_rounds = 8;

bool is_folder(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

PathFollower::PathFollower(fs::path path, FolderCheck check, Channel<ChangeEvent>::Sender sender)
    : path_(std::move(path)), name_(path_.filename().string()), check_(std::move(check)), sender_(std::move(sender)) {}

std::expected<void, int> PathFollower::start(FollowBackend& backend, FollowClock::time_point now) {
  return resolve(backend, true, now);
}

// Takes whatever stands at the path now: opens it, asks the check about the folder opened, and has
// the backend watch that same folder, so that a folder swapped in meanwhile is never the one taken.
// The folders above are watched only then, so a replacement made before that is caught by looking
// at the path once more. Only the first time can it fail: with the errno of a path that leads to no
// folder or to one that cannot be watched; later, whatever cannot be watched is left to the slow
// check.
std::expected<void, int> PathFollower::resolve(FollowBackend& backend, bool first, FollowClock::time_point now) {
  for (int round = 0;; ++round) {
    UniqueFd folder = posix::open_folder(path_);
    std::expected<posix::FileIdentity, int> identity = std::unexpected(errno);
    if (folder) identity = posix::identity_of(folder.get());
    if (!identity) {
      if (first) return std::unexpected(identity.error());
      // Something that is not a folder may still be followed down to one, made meanwhile.
      if (!await(backend, now, true) || round == most_rounds) return {};
      continue;
    }
    const bool accepted = !check_.accepts || check_.accepts(path_, folder.get());
    auto armed = backend.watch_folder(path_, folder.get(), accepted);
    if (!armed) {
      if (first) return std::unexpected(armed.error());
      // A folder stands there that cannot be watched: only the slow check can tell when it can.
      (void)await(backend, now, false);
      complete_ = false;
      return {};
    }
    if (round < most_rounds) {
      const auto at_path = posix::identity_at(path_);
      if (!at_path || *at_path != *identity) continue;
    }
    stand_ = accepted ? Stand::Accepted : Stand::Refused;
    accepted_ = *identity;
    held_.reset();
    deepest_.clear();
    awaited_name_.clear();
    complete_ = *armed;
    next_check_ = now + slow_check_interval;
    // Whatever happened in it while it was not watched (or was another folder) is not known.
    if (accepted && !first) {
      auto held = std::make_shared<const AcceptedFolder>(AcceptedFolder{std::move(folder), *identity});
      held_ = held;
      ChangeEvent everything = recrawl(path_, held->fd.get());
      everything.folder = std::move(held);
      sender_.send(std::move(everything));
    }
    return {};
  }
}

// Watches the deepest folder along the path for the next name's arrival; true when that name
// stands there as a folder by the time the watches are set, so that it must be followed now.
bool PathFollower::await(FollowBackend& backend, FollowClock::time_point now, bool nothing_there) {
  fs::path deepest = path_.parent_path();
  std::string awaited = name_;
  while (!deepest.empty() && !is_folder(deepest)) {
    awaited = deepest.filename().string();
    deepest = deepest.parent_path();
  }
  const FollowBackend::Armed armed = backend.await_arrival(deepest);
  stand_ = Stand::Missing;
  held_.reset();
  deepest_ = std::move(deepest);
  awaited_name_ = std::move(awaited);
  complete_ = armed.deepest && armed.above;
  next_check_ = now + slow_check_interval;
  if (nothing_there && check_.accepts) (void)check_.accepts(path_, -1);
  if (!armed.deepest) return false;
  return is_folder(deepest_ / awaited_name_);
}

// The accepted folder, open: the one still held for what is waiting to be read, or else the folder
// at the path opened again, when it is the one accepted (the watch of it keeps its identity from
// passing to another) and the check, reading through the new descriptor, still takes it. None when
// it is not: the path is then looked at afresh.
std::shared_ptr<const AcceptedFolder> PathFollower::folder_to_read(FollowBackend& backend,
                                                                   FollowClock::time_point now) {
  if (auto held = held_.lock()) return held;
  UniqueFd folder = posix::open_folder(path_);
  std::expected<posix::FileIdentity, int> identity = std::unexpected(errno);
  if (folder) identity = posix::identity_of(folder.get());
  if (!identity || *identity != accepted_ || (check_.accepts && !check_.accepts(path_, folder.get()))) {
    (void)resolve(backend, false, now);
    return nullptr;
  }
  auto held = std::make_shared<const AcceptedFolder>(AcceptedFolder{std::move(folder), *identity});
  held_ = held;
  return held;
}

void PathFollower::report(FollowBackend& backend, std::vector<ChangeEvent> changes, PathNews news,
                          FollowClock::time_point now) {
  if (stand_ != Stand::Accepted || ended_) return;
  std::shared_ptr<const AcceptedFolder> folder;
  if (!changes.empty()) {
    folder = folder_to_read(backend, now);
    if (!folder) return;
  }
  const fs::path checked = check_.reads.empty() ? fs::path() : path_ / check_.reads;
  for (ChangeEvent& change : changes) {
    // Changes were lost: everything in the folder is reported in their place.
    if (change.kind == EventKind::Any && change.paths.empty()) change = recrawl(path_, folder->fd.get());
    const bool asks_again = !checked.empty() && check_.accepts &&
                            std::find(change.paths.begin(), change.paths.end(), checked) != change.paths.end();
    change.folder = folder;
    sender_.send(std::move(change));  // false: the receiver is gone, and the event with it
    // Asked about the folder held, which is the one watched: a refusal leaves the folder unread
    // from here on, and the path is looked at afresh.
    if (asks_again && !check_.accepts(path_, folder->fd.get())) {
      (void)resolve(backend, false, now);
      return;
    }
  }
  switch (news) {
    case PathNews::None:
      return;
    case PathNews::FolderWatchEnded:
      (void)resolve(backend, false, now);
      return;
    case PathNews::MayHaveMoved:
      // The folders above may be other ones now even where the path still leads to the watched
      // folder, so they are watched afresh before the path is looked at.
      complete_ = backend.rewatch_above(path_);
      next_check_ = now + slow_check_interval;
      if (!still_at_path()) (void)resolve(backend, false, now);
      return;
  }
}

void PathFollower::look_again(FollowBackend& backend, FollowClock::time_point now) {
  if (ended_) return;
  (void)resolve(backend, false, now);
}

std::optional<FollowClock::time_point> PathFollower::next_slow_check() const {
  if (ended_ || (stand_ == Stand::Accepted && complete_)) return std::nullopt;
  return next_check_;
}

void PathFollower::slow_check(FollowBackend& backend, FollowClock::time_point now) {
  if (ended_) return;
  if (stand_ != Stand::Accepted) {
    (void)resolve(backend, false, now);
    return;
  }
  complete_ = backend.rewatch_above(path_);
  next_check_ = now + slow_check_interval;
  if (!still_at_path()) (void)resolve(backend, false, now);
}

void PathFollower::end() {
  ended_ = true;
  sender_ = Channel<ChangeEvent>::Sender();
  held_.reset();
}

// False once the path leads to no folder or to another one than the one held. A path that cannot
// be looked at for another reason is given the benefit of the doubt.
bool PathFollower::still_at_path() const {
  const auto at_path = posix::identity_at(path_);
  if (!at_path) return at_path.error() != ENOENT && at_path.error() != ENOTDIR;
  return *at_path == accepted_;
}

}  // namespace tallowmere_cli::platform

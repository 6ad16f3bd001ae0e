#include "platform/path_follower.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "change_event_printing.h"
#include "durable_file.h"
#include "posix.h"
#include "test_support.h"

// The backend-neutral following of a watched path, driven without threads: real folders on disk,
// a backend that only records what it is asked to watch, and the reports a backend would hand on.
namespace tallowmere_cli::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Stand = PathFollower::Stand;
using tallowmere_test::write_file;

// Records what the follower asks to be watched; every arming succeeds unless told otherwise.
class RecordingBackend final : public FollowBackend {
 public:
  std::expected<bool, int> watch_folder(const fs::path& path, int folder_fd, bool accepted) override {
    asked.push_back((accepted ? "accepted " : "refused ") + path.filename().string());
    if (on_watch_folder) std::exchange(on_watch_folder, nullptr)();
    if (folder_fails) return std::unexpected(folder_fails);
    EXPECT_GE(folder_fd, 0);
    return true;
  }
  Armed await_arrival(const fs::path& deepest) override {
    asked.push_back("await in " + deepest.filename().string());
    return Armed{!deepest.empty(), true};
  }
  bool rewatch_above(const fs::path& path) override {
    asked.push_back("above " + path.filename().string());
    return true;
  }

  std::vector<std::string> asked;
  std::function<void()> on_watch_folder;  // run once, inside the next watch_folder
  int folder_fails = 0;
};

// A temporary folder with the watched path "Album" in it; a folder is the project's when its
// pointer file, read through the descriptor handed to the check, says "mine".
class PathFollowerTest : public ::testing::Test {
 protected:
  PathFollowerTest() {
    auto [sender, receiver] = Channel<ChangeEvent>::create();
    receiver_.emplace(std::move(receiver));
    follower_.emplace(album_, FolderCheck{[this](const fs::path& folder, int folder_fd) {
                                             EXPECT_EQ(folder, album_);
                                             told_.push_back(folder_fd);
                                             if (folder_fd < 0) return false;
                                             auto text = tallowmere_core::durable_file::read_text_file(
                                                 tallowmere_core::posix::FileAt{folder_fd, ".pointer", folder / ".pointer"});
                                             return text && *text == "mine";
                                           },
                                           ".pointer"},
                      std::move(sender));
  }

  // A folder at `path` holding a pointer file with `pointer` and a session file.
  static void make_folder(const fs::path& path, std::string_view pointer) {
    write_file(path / ".pointer", pointer);
    write_file(path / "Song.rpp", std::string("saved in ") + path.filename().string());
  }

  static tallowmere_core::posix::FileIdentity identity(const fs::path& path) {
    return tallowmere_core::posix::identity_at(path).value();
  }

  // What was sent since the last call: "Kind[names]" per event, and the identity of the folders
  // the events carry.
  std::vector<std::string> sent() {
    std::vector<std::string> found;
    while (auto event = receiver_->try_receive()) {
      std::ostringstream text;
      PrintTo(event->kind, &text);
      text << "[";
      for (std::size_t i = 0; i < event->paths.size(); ++i) {
        EXPECT_EQ(event->paths[i].parent_path(), album_);
        text << (i ? "," : "") << event->paths[i].filename().string();
      }
      text << "]";
      found.push_back(text.str());
      EXPECT_TRUE(event->folder != nullptr);
      if (event->folder) folders_.push_back(event->folder->identity);
    }
    return found;
  }

  tallowmere_test::TempDir temp_;
  const fs::path album_ = fs::canonical(temp_.path()) / "Album";
  RecordingBackend backend_;
  std::vector<int> told_;  // the descriptors the check was handed
  std::vector<tallowmere_core::posix::FileIdentity> folders_;
  std::optional<Channel<ChangeEvent>::Receiver> receiver_;
  std::optional<PathFollower> follower_;
  const FollowClock::time_point start_ = FollowClock::now();
};

ChangeEvent change(EventKind kind, const fs::path& path) { return ChangeEvent{kind, {path}}; }

// One follower through a folder's life at its path. Each step changes the disk (or not), hands the
// follower what a backend would, and checks where it stands, what it asked the backend to watch,
// what it sent on, and where the events it sent come from.
TEST_F(PathFollowerTest, FollowsThePathThroughMovesSwapsAndPointerChanges) {
  enum class Input { Report, LookAgain, SlowCheck };
  struct Step {
    const char* what;
    std::function<void()> on_disk;
    Input input;
    std::vector<ChangeEvent> changes;  // for Report
    PathNews news;                     // for Report
    Stand stand;
    std::vector<std::string> asked;
    std::vector<std::string> sent;
    const char* sent_from;  // the folder (by its name now) the events carry; none: nothing sent
  };
  const fs::path song = album_ / "Song.rpp", late = album_ / "Late.rpp", pointer = album_ / ".pointer";
  const fs::path away = temp_ / "Album-away", other = temp_ / "Other", copy = temp_ / "Album-copy";
  const std::vector<Step> steps{
      {"a save in the accepted folder", [] {}, Input::Report, {change(EventKind::Create, song)}, PathNews::None,
       Stand::Accepted, {}, {"Create[Song.rpp]"}, "Album"},
      {"the folder moved away", [&] { fs::rename(album_, away); }, Input::Report, {}, PathNews::FolderWatchEnded,
       Stand::Missing, {"await in " + temp_.path().filename().string()}, {}, nullptr},
      {"another project's folder moved in", [&] {
         make_folder(other, "other");
         fs::rename(other, album_);
       },
       Input::LookAgain, {}, PathNews::None, Stand::Refused, {"refused Album"}, {}, nullptr},
      {"the project's own folder back", [&] {
         fs::rename(album_, other);
         fs::rename(away, album_);
       },
       Input::LookAgain, {}, PathNews::None, Stand::Accepted, {"accepted Album"}, {"Any[.pointer,Song.rpp]"}, "Album"},
      {"its pointer file now names another project: nothing after it is sent",
       [&] {
         write_file(pointer, "other");
         write_file(late, "saved after it");
       },
       Input::Report,
       {change(EventKind::Modify, pointer), change(EventKind::Create, late)}, PathNews::None, Stand::Refused,
       {"refused Album"}, {}, nullptr},
      {"the pointer file names the project again", [&] { write_file(pointer, "mine"); }, Input::LookAgain, {},
       PathNews::None, Stand::Accepted, {"accepted Album"}, {"Any[.pointer,Late.rpp,Song.rpp]"}, "Album"},
      {"the pointer file rewritten the same way changes nothing", [&] { write_file(pointer, "mine"); },
       Input::Report, {change(EventKind::Modify, pointer)}, PathNews::None, Stand::Accepted, {},
       {"Modify[.pointer]"}, "Album"},
      {"changes were lost: everything in the folder is reported in their place", [] {}, Input::Report,
       {ChangeEvent{EventKind::Any, {}}}, PathNews::None, Stand::Accepted, {}, {"Any[.pointer,Late.rpp,Song.rpp]"},
       "Album"},
      {"replaced by a copy before a save in the old one is reported: the save is not sent, the copy is taken",
       [&] {
         fs::copy(album_, copy);
         fs::rename(album_, away);
         fs::rename(copy, album_);
       },
       Input::Report, {change(EventKind::Create, song)}, PathNews::None, Stand::Accepted, {"accepted Album"},
       {"Any[.pointer,Late.rpp,Song.rpp]"}, "Album"},
      {"replaced by a copy, unannounced: the slow check finds the copy",
       [&] {
         fs::copy(album_, copy);
         fs::remove_all(away);
         fs::rename(album_, away);
         fs::rename(copy, album_);
       },
       Input::SlowCheck, {}, PathNews::None, Stand::Accepted, {"above Album", "accepted Album"},
       {"Any[.pointer,Late.rpp,Song.rpp]"}, "Album"},
      {"a folder above may have moved, but the path leads to the same folder", [] {}, Input::Report, {},
       PathNews::MayHaveMoved, Stand::Accepted, {"above Album"}, {}, nullptr},
      {"the folder deleted", [&] { fs::remove_all(album_); }, Input::Report, {}, PathNews::MayHaveMoved,
       Stand::Missing, {"above Album", "await in " + temp_.path().filename().string()}, {}, nullptr},
      {"still nothing there at the slow check", [] {}, Input::SlowCheck, {}, PathNews::None, Stand::Missing,
       {"await in " + temp_.path().filename().string()}, {}, nullptr},
  };

  make_folder(album_, "mine");
  ASSERT_TRUE(follower_->start(backend_, start_));
  EXPECT_EQ(follower_->stand(), Stand::Accepted);
  EXPECT_EQ(backend_.asked, std::vector<std::string>{"accepted Album"});
  EXPECT_EQ(sent(), std::vector<std::string>{}) << "nothing is reported of the folder found at the start";
  EXPECT_EQ(follower_->next_slow_check(), std::nullopt) << "everything is watched: no looking at the path";

  auto now = start_;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    backend_.asked.clear();
    folders_.clear();
    step.on_disk();
    now += 1s;
    switch (step.input) {
      case Input::Report:
        follower_->report(backend_, step.changes, step.news, now);
        break;
      case Input::LookAgain:
        follower_->look_again(backend_, now);
        break;
      case Input::SlowCheck:
        follower_->slow_check(backend_, now);
        break;
    }
    EXPECT_EQ(follower_->stand(), step.stand);
    EXPECT_EQ(backend_.asked, step.asked);
    EXPECT_EQ(sent(), step.sent);
    if (step.sent_from) {
      for (const auto& folder : folders_) EXPECT_TRUE(folder == identity(temp_ / step.sent_from));
    }
    // Only an accepted folder that is watched whole needs no slow check.
    EXPECT_EQ(follower_->next_slow_check().has_value(), step.stand != Stand::Accepted);
    if (step.stand != Stand::Accepted) {
      EXPECT_EQ(*follower_->next_slow_check(), now + PathFollower::slow_check_interval);
    }
  }
  // The check heard of every look at the path: -1 whenever nothing stood there.
  EXPECT_EQ(std::count(told_.begin(), told_.end(), -1), 3);
}

// The accepted folder is held open only while something of it is on its way to be read: an open
// folder keeps its disk from being unmounted. The next change opens it again, checked anew.
TEST_F(PathFollowerTest, TheFolderIsHeldOpenOnlyWhileSomethingOfItIsWaiting) {
  make_folder(album_, "mine");
  ASSERT_TRUE(follower_->start(backend_, start_));
  std::weak_ptr<const AcceptedFolder> held;
  {
    follower_->report(backend_, {change(EventKind::Create, album_ / "Song.rpp")}, PathNews::None, start_);
    auto first = receiver_->try_receive();
    ASSERT_TRUE(first.has_value());
    held = first->folder;
    follower_->report(backend_, {change(EventKind::Modify, album_ / "Song.rpp")}, PathNews::None, start_);
    auto second = receiver_->try_receive();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->folder, first->folder) << "one folder, held once, while its events wait";
  }
  const auto checks = told_.size();
  EXPECT_TRUE(held.expired()) << "nothing waits: the follower does not keep it open";

  follower_->report(backend_, {change(EventKind::Modify, album_ / "Song.rpp")}, PathNews::None, start_);
  auto third = receiver_->try_receive();
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(third->folder != nullptr);
  EXPECT_TRUE(third->folder->identity == identity(album_));
  EXPECT_EQ(told_.size(), checks + 1) << "opened again, and checked again through the new descriptor";
  EXPECT_EQ(follower_->stand(), Stand::Accepted);

  // While it is held, a change of its pointer file asks the check about the folder held: what was
  // reported before the change goes on, nothing after it.
  write_file(album_ / ".pointer", "other");
  follower_->report(backend_,
                    {change(EventKind::Modify, album_ / "Song.rpp"), change(EventKind::Modify, album_ / ".pointer"),
                     change(EventKind::Create, album_ / "Late.rpp")},
                    PathNews::None, start_);
  EXPECT_EQ(follower_->stand(), Stand::Refused);
  std::vector<fs::path> sent_paths;
  while (auto event = receiver_->try_receive()) {
    EXPECT_EQ(event->folder, third->folder);
    sent_paths.push_back(event->paths.at(0).filename());
  }
  EXPECT_EQ(sent_paths, (std::vector<fs::path>{"Song.rpp", ".pointer"}));
}

// A folder swapped in between the look at the path and the watch of it is not the one taken: the
// path is looked at again, and what stands there then is judged on its own.
TEST_F(PathFollowerTest, AFolderSwappedInWhileTheWatchIsSetIsJudgedOnItsOwn) {
  struct Case {
    const char* label;
    const char* swapped_in_pointer;
    Stand stand;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases{
      {"another project's", "other", Stand::Refused, {"accepted Album", "refused Album"}},
      {"a copy of the project's own", "mine", Stand::Accepted, {"accepted Album", "accepted Album"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(album_);
    make_folder(album_, "mine");
    backend_.asked.clear();
    auto [sender, receiver] = Channel<ChangeEvent>::create();
    PathFollower follower(album_, FolderCheck{[](const fs::path& folder, int fd) {
                                                auto text = tallowmere_core::durable_file::read_text_file(
                                                    tallowmere_core::posix::FileAt{fd, ".pointer", folder / ".pointer"});
                                                return text && *text == "mine";
                                              },
                                              ".pointer"},
                          std::move(sender));
    backend_.on_watch_folder = [&] {
      fs::rename(album_, temp_ / "first");
      make_folder(album_, c.swapped_in_pointer);
    };
    ASSERT_TRUE(follower.start(backend_, start_));
    EXPECT_EQ(follower.stand(), c.stand);
    EXPECT_EQ(backend_.asked, c.asked);
    // A save reported now comes from the folder taken, the one at the path.
    follower.report(backend_, {change(EventKind::Create, album_ / "Song.rpp")}, PathNews::None, start_);
    auto event = receiver.try_receive();
    ASSERT_EQ(event.has_value(), c.stand == Stand::Accepted);
    if (event) {
      ASSERT_TRUE(event->folder != nullptr);
      EXPECT_TRUE(event->folder->identity == identity(album_));
    }
    fs::remove_all(temp_ / "first");
  }
}

TEST_F(PathFollowerTest, StartFailsWithTheSystemsErrorWhenNoFolderCanBeWatched) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    int folder_fails;
    int error;
  };
  const std::vector<Case> cases{
      {"nothing there", [] {}, 0, ENOENT},
      {"a file there", [&] { write_file(album_, "not a folder"); }, 0, ENOTDIR},
      {"a folder that cannot be watched", [&] { make_folder(album_, "mine"); }, ENOSPC, ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(album_);
    c.arrange();
    backend_.folder_fails = c.folder_fails;
    auto [sender, receiver] = Channel<ChangeEvent>::create();
    PathFollower follower(album_, {}, std::move(sender));
    const auto started = follower.start(backend_, start_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
  }
}

// Once ended, a follower sends nothing and looks at nothing; its receiver hears that no sender is
// left.
TEST_F(PathFollowerTest, AnEndedFollowerSendsNothingMore) {
  make_folder(album_, "mine");
  ASSERT_TRUE(follower_->start(backend_, start_));
  follower_->end();
  backend_.asked.clear();
  follower_->report(backend_, {change(EventKind::Create, album_ / "Song.rpp")}, PathNews::FolderWatchEnded, start_);
  follower_->look_again(backend_, start_);
  follower_->slow_check(backend_, start_);
  EXPECT_TRUE(backend_.asked.empty());
  EXPECT_EQ(follower_->next_slow_check(), std::nullopt);
  EXPECT_EQ(receiver_->try_receive().error(), ReceiveFailure::Disconnected);
}

}  // namespace
}  // namespace tallowmere_cli::platform

// What a watch reads is the folder it accepted, through the real executable: a save still being
// written when two projects' folders swap places reaches neither ledger; a folder initialised
// again under a new work id stops feeding the old history; a folder that leaves its path is said
// to be gone, and said to be back; and a folder that only moves away and back records nothing new.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_world.h"
#include "hash.h"
#include "ledger.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using tallowmere_test::ChildProcess;
using tallowmere_test::DaemonWorld;

std::vector<tallowmere_core::LedgerEntry> entries_of(const fs::path& ledger_file) {
  auto ledger = tallowmere_core::ledger::read_ledger(ledger_file);
  return ledger ? ledger->entries : std::vector<tallowmere_core::LedgerEntry>{};
}

// How many content references of the ledger record `bytes`.
std::size_t references_to(const fs::path& ledger_file, std::string_view bytes) {
  const std::string hash = tallowmere_core::hash::sha256_hex(bytes);
  std::size_t count = 0;
  for (const auto& entry : entries_of(ledger_file))
    for (const auto& ref : entry.content_refs)
      if (ref.sha256_hash == hash) ++count;
  return count;
}

std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& line : tallowmere_test::complete_lines_of(text))
    if (line.starts_with(prefix)) found.push_back(line);
  return found;
}

// A save the way many DAWs make it, aged so that it counts as settled at once.
void save_in(const fs::path& folder, const std::string& name, std::string_view bytes) {
  const fs::path staging = folder / ("." + name + ".saving");
  tallowmere_test::write_file(staging, bytes);
  const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ::utimensat(AT_FDCWD, staging.c_str(), times, 0);
  fs::rename(staging, folder / name);
}

bool ready(ChildProcess& daemon, std::size_t watchers) {
  return tallowmere_test::wait_for_lines_starting(daemon, "Press Ctrl-C to stop.", watchers);
}

std::string dropped_line_start(const fs::path& folder, const std::string& work_id) {
  return "WARNING: " + folder.string() + " no longer holds the folder of project " + work_id +
         " that was being watched; the saves of ";
}

// Projects A and B each hold Song.rpp. While A's save is still being written (its writer goes on
// through the open file), the two folders swap places: the save's batch is dropped with one
// warning, and neither ledger records a byte of the other project's folder.
TEST(WatchedFolderSwap, ASaveStillBeingWrittenWhenTheFoldersSwapReachesNeitherLedger) {
  DaemonWorld world;
  world.add_project({.work_id = "w-a", .folder = "Music/SongA", .title = "A"});
  world.add_project({.work_id = "w-b", .folder = "Music/SongB", .title = "B"});
  world.store_all_keys();
  world.save("w-a", "Song.rpp", "<A 1>\n");
  world.save("w-b", "Song.rpp", "<B 1>\n");
  const fs::path song_a = world.project_folder("w-a");
  const fs::path song_b = world.project_folder("w-b");

  ChildProcess daemon(world.daemon());
  ASSERT_TRUE(ready(daemon, 2)) << daemon.stdout_so_far() << daemon.stderr_so_far();

  // The DAW rewrites A's session in place, piece by piece; the file never settles before the swap.
  const int writer = ::open((song_a / "Song.rpp").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::string written;
  const auto write_piece = [&](int i) {
    const std::string piece = "<A 2 piece " + std::to_string(i) + ">\n";
    ASSERT_EQ(::write(writer, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    written += piece;
    // The pace of a slow writer, not a wait for the daemon.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  for (int i = 0; i < 5; ++i) write_piece(i);
  fs::rename(song_a, song_a.string() + "-swap");
  fs::rename(song_b, song_a);
  fs::rename(song_a.string() + "-swap", song_b);
  for (int i = 5; i < 10; ++i) write_piece(i);
  ::close(writer);

  const std::string dropped = dropped_line_start(song_a, "w-a");
  EXPECT_TRUE(tallowmere_test::wait_for_line(
      daemon, [&](const std::string& line) { return line.starts_with(dropped); }, true))
      << daemon.stdout_so_far() << daemon.stderr_so_far();

  daemon.send_signal(SIGINT);
  const auto result = daemon.wait();
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(lines_starting(result.stderr_text, dropped).size(), 1u) << result.describe();
  EXPECT_EQ(lines_starting(result.stderr_text, "ERROR:").size(), 0u) << result.stderr_text;
  EXPECT_EQ(references_to(world.ledger_file("w-a"), "<B 1>\n"), 0u)
      << tallowmere_test::read_file(world.ledger_file("w-a"));
  EXPECT_EQ(references_to(world.ledger_file("w-b"), written), 0u)
      << tallowmere_test::read_file(world.ledger_file("w-b"));
  EXPECT_EQ(tallowmere_test::checkpoint_lines(result.stdout_text).size(), 0u) << result.describe();
}

struct ReinitCase {
  const char* label;
  bool new_work_id;     // the folder is initialised again as w-new; else only de-initialised
  bool old_history_gone;
  friend void PrintTo(const ReinitCase& c, std::ostream* out) { *out << c.label; }
};

class Reinitialised : public ::testing::TestWithParam<ReinitCase> {};

// The companion tool de-inits a watched folder (its pointer file and registry entry go) and may
// init it again under a new work id (new pointer, new history, new registry entry), then asks for
// a rescan. From then on every save is in at most one ledger, the new one, and no save prints an
// ERROR line.
TEST_P(Reinitialised, EachLaterSaveIsInOneLedgerAtMostAndNoErrorIsPrinted) {
  const ReinitCase& c = GetParam();
  DaemonWorld world;
  world.add_project({.work_id = "w-old", .folder = "Album", .title = "Album"});
  world.store_all_keys();
  const fs::path folder = world.project_folder("w-old");
  const fs::path old_ledger = world.ledger_file("w-old");

  ChildProcess daemon(world.daemon());
  ASSERT_TRUE(ready(daemon, 1)) << daemon.stdout_so_far() << daemon.stderr_so_far();
  world.save("w-old", "Song.rpp", "<SESSION 1>\n");
  // The checkpoint line comes once the append is over, the manifest's rewrite included.
  ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(daemon, "[", 1))
      << daemon.stdout_so_far() << daemon.stderr_so_far();
  ASSERT_EQ(entries_of(old_ledger).size(), 1u);

  world.remove_project("w-old");
  fs::remove(folder / ".tallowmere");
  if (c.new_work_id) world.add_project({.work_id = "w-new", .folder = "Album", .title = "Album again"});
  if (c.old_history_gone) fs::remove_all(world.central_dir("w-old"));
  ASSERT_TRUE(tallowmere_test::wait_until([&] { return world.request_rescan(); })) << daemon.stderr_so_far();

  std::vector<std::string> saves;
  if (c.new_work_id) {
    ASSERT_TRUE(ready(daemon, 2)) << daemon.stdout_so_far() << daemon.stderr_so_far();
    for (int i = 2; i <= 4; ++i) {
      saves.push_back("<SESSION " + std::to_string(i) + ">\n");
      save_in(folder, "Song.rpp", saves.back());
      EXPECT_TRUE(tallowmere_test::wait_until([&] { return world.last_entry_records("w-new", saves.back()); }))
          << daemon.stdout_so_far() << daemon.stderr_so_far();
    }
  } else {
    saves.push_back("<SESSION 2>\n");
    save_in(folder, "Song.rpp", saves.back());
    // The folder without a pointer file is said to be no project's once it has stood so a while;
    // by then its save has long been taken in, or passed over.
    EXPECT_TRUE(tallowmere_test::wait_for_line(
        daemon,
        [&](const std::string& line) {
          return line.starts_with("WARNING: " + folder.string() + " does not hold project w-old now: it has no pointer file");
        },
        true))
        << daemon.stdout_so_far() << daemon.stderr_so_far();
  }

  daemon.send_signal(SIGINT);
  const auto result = daemon.wait();
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(lines_starting(result.stderr_text, "ERROR:"), std::vector<std::string>{}) << result.describe();
  EXPECT_EQ(lines_starting(result.stderr_text, dropped_line_start(folder, "w-old")), std::vector<std::string>{})
      << result.describe();
  for (const auto& save : saves) {
    EXPECT_EQ(references_to(old_ledger, save), 0u) << save << tallowmere_test::read_file(old_ledger);
    if (c.new_work_id) {
      EXPECT_EQ(references_to(world.ledger_file("w-new"), save), 1u) << save;
    }
  }
  if (c.new_work_id) {
    std::vector<tallowmere_core::LedgerEntry> entries;
    EXPECT_TRUE(world.ledger_is_sound("w-new", false, &entries));
    EXPECT_EQ(entries.size(), saves.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, Reinitialised,
                         ::testing::Values(ReinitCase{"UnderANewWorkId", true, false},
                                           ReinitCase{"UnderANewWorkIdWithTheOldHistoryRemoved", true, true},
                                           ReinitCase{"PointerFileRemoved", false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// A folder moved away and straight back, again and again, with nothing saved: every return is
// reported whole, and none of it is a change. Many session files make each report take a while
// to judge, so that the folder moves on while it is being judged.
TEST(WatchedFolderReturns, AFolderMovedAwayAndBackTwentyTimesRecordsNothingNew) {
  constexpr int kSessions = 60;
  DaemonWorld world;
  world.add_project({.work_id = "w-moved", .folder = "Album", .title = "Album"});
  world.store_all_keys();
  const fs::path folder = world.project_folder("w-moved");
  const fs::path aside = world.temp / "Album-aside";
  const auto session = [](int i) { return "Take " + std::to_string(i) + ".rpp"; };
  const auto content = [](int i) { return "<TAKE " + std::to_string(i) + ">\n"; };

  ChildProcess daemon(world.daemon());
  ASSERT_TRUE(ready(daemon, 1)) << daemon.stdout_so_far() << daemon.stderr_so_far();
  // Recorded once, so that the files are unchanged from here on.
  for (int i = 0; i < kSessions; ++i) world.save("w-moved", session(i), content(i));
  ASSERT_TRUE(tallowmere_test::wait_until([&] {
    for (int i = 0; i < kSessions; ++i)
      if (references_to(world.ledger_file("w-moved"), content(i)) != 1) return false;
    return true;
  })) << daemon.stdout_so_far() << daemon.stderr_so_far();
  const std::size_t before = entries_of(world.ledger_file("w-moved")).size();

  for (int i = 0; i < 20; ++i) {
    fs::rename(folder, aside);
    // A user's pace, not a wait for the daemon: the folder is away while its return is judged.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    fs::rename(aside, folder);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // A save after the moves is recorded: everything the moves brought in has been judged by then.
  world.save("w-moved", "Marker.rpp", "<MARKER>\n");
  EXPECT_TRUE(tallowmere_test::wait_until(
      [&] { return references_to(world.ledger_file("w-moved"), "<MARKER>\n") == 1; }, std::chrono::seconds(60)))
      << daemon.stdout_so_far() << daemon.stderr_so_far();

  daemon.send_signal(SIGINT);
  const auto result = daemon.wait();
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  std::vector<tallowmere_core::LedgerEntry> entries;
  EXPECT_TRUE(world.ledger_is_sound("w-moved", false, &entries));
  EXPECT_EQ(entries.size(), before + 1) << tallowmere_test::checkpoint_lines(result.stdout_text).size();
  for (int i = 0; i < kSessions; ++i) EXPECT_EQ(references_to(world.ledger_file("w-moved"), content(i)), 1u) << i;
  // Nothing was saved, so there is nothing to say: no file was unreadable, none was left out.
  EXPECT_EQ(result.stderr_text, "");
}

struct GoneCase {
  const char* label;
  // Takes the folder away from its path for good; `back` puts the project's folder there again.
  std::function<void(const fs::path& folder, const fs::path& aside)> away;
  std::function<void(const fs::path& folder, const fs::path& aside)> back;
  friend void PrintTo(const GoneCase& c, std::ostream* out) { *out << c.label; }
};

class FolderGone : public ::testing::TestWithParam<GoneCase> {};

// A watched folder that leaves its path (renamed, deleted) is said to be gone, once, with the
// project and the path; when the project's folder stands there again, one line says that watching
// goes on, and the next save is recorded.
TEST_P(FolderGone, IsReportedOnceAndItsReturnSaysThatWatchingGoesOn) {
  DaemonWorld world;
  world.add_project({.work_id = "w-gone", .folder = "Album", .title = "Album"});
  world.store_all_keys();
  world.save("w-gone", "Song.rpp", "<SESSION 1>\n");
  const fs::path folder = world.project_folder("w-gone");
  const fs::path aside = world.temp / "Album renamed";

  ChildProcess daemon(world.daemon());
  ASSERT_TRUE(ready(daemon, 1)) << daemon.stdout_so_far() << daemon.stderr_so_far();

  GetParam().away(folder, aside);
  const std::string gone = "WARNING: project w-gone is no longer at " + folder.string() +
                           " (moved, renamed or deleted): its saves are not recorded until a folder holding its "
                           "pointer file stands there again, or the registry names its new place and the service "
                           "rescans";
  EXPECT_TRUE(tallowmere_test::wait_for_line(daemon, [&](const std::string& l) { return l == gone; }, true))
      << daemon.stdout_so_far() << daemon.stderr_so_far();
  // Still listed while it is away.
  const auto status = tallowmere_test::run_process(world.daemon({"status"}));
  EXPECT_TRUE(tallowmere_test::has_line(status.stdout_text, "  path:            " + folder.string()))
      << status.stdout_text;

  GetParam().back(folder, aside);
  const std::string goes_on = folder.string() + " holds project w-gone again; watching goes on";
  EXPECT_TRUE(tallowmere_test::wait_for_line(daemon, [&](const std::string& l) { return l == goes_on; }))
      << daemon.stdout_so_far() << daemon.stderr_so_far();
  world.save("w-gone", "Song.rpp", "<SESSION 2>\n");
  EXPECT_TRUE(tallowmere_test::wait_until([&] { return world.last_entry_records("w-gone", "<SESSION 2>\n"); }))
      << daemon.stdout_so_far() << daemon.stderr_so_far();

  daemon.send_signal(SIGINT);
  const auto result = daemon.wait();
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(tallowmere_test::complete_lines_of(result.stderr_text), std::vector<std::string>{gone});
  EXPECT_EQ(lines_starting(result.stdout_text, goes_on).size(), 1u) << result.stdout_text;
  EXPECT_TRUE(world.ledger_is_sound("w-gone"));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FolderGone,
    ::testing::Values(GoneCase{"Renamed", [](const fs::path& folder, const fs::path& aside) { fs::rename(folder, aside); },
                               [](const fs::path& folder, const fs::path& aside) { fs::rename(aside, folder); }},
                      GoneCase{"DeletedAndRestoredFromACopy",
                               [](const fs::path& folder, const fs::path& aside) {
                                 fs::copy(folder, aside, fs::copy_options::recursive);
                                 fs::remove_all(folder);
                               },
                               [](const fs::path& folder, const fs::path& aside) { fs::rename(aside, folder); }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

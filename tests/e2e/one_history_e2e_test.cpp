// One save, one entry, in one history, through the real executable: a central root replaced by a
// copy while the service runs, a ledger cut short while it was stopped, and a project folder
// initialised again under a new work id.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon_world.h"
#include "ledger.h"
#include "run_process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using tallowmere_test::ChildProcess;
using tallowmere_test::DaemonWorld;

bool printed(ChildProcess& child, const std::string& line, bool on_error = false) {
  return tallowmere_test::wait_for_line(child, [&](const std::string& l) { return l == line; }, on_error);
}

bool watching(ChildProcess& child, std::size_t count = 1) {
  return tallowmere_test::wait_for_lines_starting(child, "Press Ctrl-C to stop.", count);
}

std::size_t entry_count(const fs::path& ledger_file) {
  const auto ledger = tallowmere_core::ledger::read_ledger(ledger_file);
  return ledger ? ledger->entries.size() : 0;
}

// The folder as a backup restore or a sync tool puts it back: folders and regular files (the
// control socket is no file to copy).
void copy_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& item : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(item.path(), from);
    if (item.is_directory()) {
      fs::create_directories(target);
    } else if (item.is_regular_file()) {
      fs::copy_file(item.path(), target);
    }
  }
}

// The central root moved aside and a copy put in its place while a service runs: whichever of
// it and a second service started on the same root comes first, each save is recorded once, and
// the service that finds the root taken by the other says so once and ends with status 1.
TEST(DaemonCentralRoot, ReplacedByACopyNeverRecordsASaveTwice) {
  struct Case {
    const char* name;
    bool second_service_first;
  };
  for (const Case c : {Case{"a second service starts before the next save", true},
                       Case{"the next save comes before a second service", false}}) {
    SCOPED_TRACE(c.name);
    DaemonWorld world;
    world.add_project({.work_id = "w1", .folder = "Song", .title = "Song"});
    world.store_all_keys();
    ChildProcess first(world.daemon());
    ASSERT_TRUE(watching(first)) << first.stdout_so_far() << first.stderr_so_far();
    world.save("w1", "Song.rpp", "<REAPER_PROJECT 1\n>\n");
    ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(first, "[", 1)) << first.stderr_so_far();

    const fs::path moved = world.temp / "central-moved";
    fs::rename(world.central_root, moved);
    copy_folder(moved, world.central_root);
    const std::string root = world.central_root.string();

    if (c.second_service_first) {
      ChildProcess second(world.daemon());
      ASSERT_TRUE(watching(second)) << second.stdout_so_far() << second.stderr_so_far();
      world.save("w1", "Song.rpp", "<REAPER_PROJECT 2\n>\n");
      ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(second, "[", 1)) << second.stderr_so_far();
      ASSERT_TRUE(printed(first, "Stopped.")) << first.stdout_so_far() << first.stderr_so_far();
      const auto ended = first.wait();
      EXPECT_EQ(ended.exit_code, 1) << ended.describe();
      EXPECT_EQ(ended.stderr_text,
                fmt::format("ERROR: the central root {} is no longer the folder this service locked, and another "
                            "tallowmere-daemon holds the one there now; stopping, so that no save is recorded twice\n",
                            root));
      // Ended as after Ctrl-C.
      EXPECT_TRUE(ended.stdout_text.ends_with("Stopped watching.\nStopped.\n")) << ended.describe();
      EXPECT_EQ(tallowmere_test::checkpoint_lines(ended.stdout_text).size(), 1u) << ended.describe();
      second.send_signal(SIGINT);
      EXPECT_EQ(second.wait().exit_code, 0);
    } else {
      world.save("w1", "Song.rpp", "<REAPER_PROJECT 2\n>\n");
      ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(first, "[", 2)) << first.stderr_so_far();
      const auto second = tallowmere_test::run_process(world.daemon());
      EXPECT_EQ(second.exit_code, 1) << second.describe();
      EXPECT_EQ(second.stderr_text, "Error: another tallowmere-daemon is already running for " + root + "\n");
      world.save("w1", "Song.rpp", "<REAPER_PROJECT 3\n>\n");
      ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(first, "[", 3)) << first.stderr_so_far();
      first.send_signal(SIGINT);
      const auto ended = first.wait();
      EXPECT_EQ(ended.exit_code, 0) << ended.describe();
      EXPECT_EQ(ended.stderr_text, "");
    }
    // The copy holds every save once; the folder moved aside nothing after the move.
    std::vector<tallowmere_core::LedgerEntry> entries;
    EXPECT_TRUE(world.ledger_is_sound("w1", false, &entries));
    EXPECT_EQ(entries.size(), c.second_service_first ? 2u : 3u);
    EXPECT_TRUE(world.last_entry_records("w1", c.second_service_first ? "<REAPER_PROJECT 2\n>\n"
                                                                      : "<REAPER_PROJECT 3\n>\n"));
    EXPECT_EQ(entry_count(moved / "projects" / "w1" / "ledger.jsonl"), 1u);
  }
}

// Neighbours of a replaced root: nothing at its path records nothing until the locked folder is
// back, and a root reached through a symbolic link that now leads to another service's root ends
// the service like a copy does.
TEST(DaemonCentralRoot, MovedAwayRecordsNothingAndALinkTurnedToAnotherServicesRootEndsTheService) {
  DaemonWorld world;
  world.add_project({.work_id = "w1", .folder = "Song", .title = "Song"});
  world.store_all_keys();
  const fs::path real_root = world.temp / "central-real";
  fs::rename(world.central_root, real_root);
  fs::create_directory_symlink(real_root, world.central_root);
  const std::string root = world.central_root.string();
  ChildProcess first(world.daemon());
  ASSERT_TRUE(watching(first)) << first.stdout_so_far() << first.stderr_so_far();

  fs::remove(world.central_root);
  world.save("w1", "Song.rpp", "<REAPER_PROJECT 1\n>\n");
  ASSERT_TRUE(printed(first,
                      "ERROR: checkpoint failed: the central root " + root +
                          " is no longer the folder this service locked, and the one there now cannot be locked: No "
                          "such file or directory (os error 2)",
                      true))
      << first.stderr_so_far();
  fs::create_directory_symlink(real_root, world.central_root);
  world.save("w1", "Song.rpp", "<REAPER_PROJECT 2\n>\n");
  ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(first, "[", 1)) << first.stderr_so_far();
  EXPECT_EQ(entry_count(real_root / "projects" / "w1" / "ledger.jsonl"), 1u);

  // Another service runs on a copy, named directly; the link is turned to it.
  const fs::path other_root = world.temp / "central-other";
  copy_folder(real_root, other_root);
  auto options = world.daemon();
  options.env["TALLOWMERE_HOME"] = other_root.string();
  ChildProcess second(options);
  ASSERT_TRUE(watching(second)) << second.stdout_so_far() << second.stderr_so_far();
  fs::remove(world.central_root);
  fs::create_directory_symlink(other_root, world.central_root);
  world.save("w1", "Song.rpp", "<REAPER_PROJECT 3\n>\n");
  ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(second, "[", 1)) << second.stderr_so_far();
  ASSERT_TRUE(printed(first, "Stopped.")) << first.stdout_so_far() << first.stderr_so_far();
  const auto ended = first.wait();
  EXPECT_EQ(ended.exit_code, 1) << ended.describe();
  EXPECT_EQ(tallowmere_test::count_lines_starting(ended.stderr_text, "ERROR: the central root " + root + " is no "
                                                                         "longer the folder this service locked"),
            1u)
      << ended.describe();
  second.send_signal(SIGINT);
  EXPECT_EQ(second.wait().exit_code, 0);
  EXPECT_EQ(entry_count(other_root / "projects" / "w1" / "ledger.jsonl"), 2u);
  EXPECT_EQ(entry_count(real_root / "projects" / "w1" / "ledger.jsonl"), 1u);
}

// The last line of a ledger deleted while the service was stopped: the manifest's head is the only
// record of it, so it stays as it is; saves are still recorded, and each start and checkpoint says
// that entries are missing.
TEST(DaemonCutLedger, TheManifestKeepsItsHeadAndEveryCheckpointSaysEntriesAreMissing) {
  DaemonWorld world;
  world.add_project({.work_id = "w1", .folder = "Song", .title = "Song"});
  world.store_all_keys();
  {
    ChildProcess daemon(world.daemon());
    ASSERT_TRUE(watching(daemon)) << daemon.stdout_so_far() << daemon.stderr_so_far();
    world.save("w1", "Song.rpp", "<REAPER_PROJECT 1\n>\n");
    ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(daemon, "[", 1)) << daemon.stderr_so_far();
    world.save("w1", "Song.rpp", "<REAPER_PROJECT 2\n>\n");
    ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(daemon, "[", 2)) << daemon.stderr_so_far();
    daemon.send_signal(SIGINT);
    ASSERT_EQ(daemon.wait().exit_code, 0);
  }
  std::vector<tallowmere_core::LedgerEntry> before;
  ASSERT_TRUE(world.ledger_is_sound("w1", false, &before));
  ASSERT_EQ(before.size(), 2u);
  const auto lines = tallowmere_test::lines_of(tallowmere_test::read_file(world.ledger_file("w1")));
  tallowmere_test::write_file(world.ledger_file("w1"), lines[0] + "\n");
  const std::string manifest = tallowmere_test::read_file(world.manifest_file("w1"));

  const auto missing = [&](std::size_t count, const std::string& head) {
    return fmt::format(
        "ERROR: the manifest of {} (work id w1) records 2 entries with head {}, but its ledger holds {} entries with "
        "head {}: entries recorded before are missing from the ledger. The manifest is left as it is and saves are "
        "still recorded; the companion tool's `tallowmere verify` checks the history",
        world.project_folder("w1").string(), before[1].entry_hash, count, head);
  };
  ChildProcess daemon(world.daemon());
  ASSERT_TRUE(watching(daemon)) << daemon.stdout_so_far() << daemon.stderr_so_far();
  ASSERT_TRUE(printed(daemon, missing(1, before[0].entry_hash), true)) << daemon.stderr_so_far();
  EXPECT_EQ(tallowmere_test::read_file(world.manifest_file("w1")), manifest);

  world.save("w1", "Song.rpp", "<REAPER_PROJECT 3\n>\n");
  ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(daemon, "[", 1)) << daemon.stderr_so_far();
  daemon.send_signal(SIGINT);
  const auto result = daemon.wait();
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  std::vector<tallowmere_core::LedgerEntry> after;
  ASSERT_TRUE(world.ledger_is_sound("w1", false, &after));
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(world.last_entry_records("w1", "<REAPER_PROJECT 3\n>\n"));
  EXPECT_EQ(tallowmere_test::read_file(world.manifest_file("w1")), manifest);
  EXPECT_EQ(result.stderr_text, missing(1, before[0].entry_hash) + "\n" + missing(2, after[1].entry_hash) + "\n");
}

// The companion tool de-initialises a watched folder and initialises it again as a new work id
// (a new pointer, a new history, the registry entry replaced), then asks for a rescan: the
// watcher of the entry that left stops, and each later save is in the new history only.
TEST(DaemonReinitialised, AFolderInitialisedAgainRecordsEachSaveOnlyInTheNewHistory) {
  DaemonWorld world;
  world.add_project({.work_id = "w-old", .folder = "Song", .title = "Song"});
  world.store_all_keys();
  ChildProcess daemon(world.daemon());
  ASSERT_TRUE(watching(daemon)) << daemon.stdout_so_far() << daemon.stderr_so_far();
  world.save("w-old", "Song.rpp", "<REAPER_PROJECT 1\n>\n");
  ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(daemon, "[", 1)) << daemon.stderr_so_far();

  // A new pointer in the folder and a new history; then the registry as `tallowmere init` leaves it.
  world.add_project({.work_id = "w-new", .folder = "Song", .title = "Song Again"});
  const std::string folder = world.project_folder("w-old").string();
  tallowmere_test::write_file(
      world.central_root / "registry.json",
      fmt::format(R"({{"schema_version":"0.1","projects":[{{"work_id":"w-new","project_path":"{}",)"
                  R"("title":"Song Again","registered_at":"2026-01-02T00:00:00+01:00"}}]}})",
                  folder));
  ASSERT_TRUE(world.request_rescan()) << daemon.stderr_so_far();
  ASSERT_TRUE(printed(daemon, "Watching " + folder + " (Song Again)")) << daemon.stdout_so_far();
  ASSERT_TRUE(watching(daemon, 2)) << daemon.stdout_so_far();
  ASSERT_TRUE(printed(daemon, "Stopped watching.")) << daemon.stdout_so_far();

  world.save("w-old", "Song.rpp", "<REAPER_PROJECT 2\n>\n");
  ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(daemon, "[", 2)) << daemon.stderr_so_far();
  daemon.send_signal(SIGINT);
  const auto result = daemon.wait();
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  // The old watcher may see the new pointer file before the rescan stops it, and says so once.
  const std::string refused = "WARNING: " + folder +
                              " does not hold project w-old now: its pointer file names work id w-new; nothing there "
                              "is recorded until the project's own folder is back at that path\n";
  EXPECT_TRUE(result.stderr_text.empty() || result.stderr_text == refused) << result.describe();
  EXPECT_EQ(tallowmere_test::checkpoint_lines(result.stdout_text).size(), 2u) << result.describe();
  EXPECT_EQ(entry_count(world.ledger_file("w-old")), 1u);
  EXPECT_EQ(entry_count(world.ledger_file("w-new")), 1u);
  EXPECT_TRUE(world.last_entry_records("w-new", "<REAPER_PROJECT 2\n>\n"));
}

}  // namespace

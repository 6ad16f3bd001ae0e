// The rules of one rescan as a table: registry entries as they load, the watchers and the map as
// the rescan finds them, and what it decides for each entry. No file, thread or console line.
#include "rescan_plan.h"

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tallowmere_daemon::rescan_plan {
namespace {

using namespace std::chrono_literals;

// Two distinct folder ids. Entries and watchers with equal ids count as one folder whatever path
// reaches it, as the case with /Volumes/Music/Song shows.
constexpr FolderId song_folder{1, 100};
constexpr FolderId other_folder{1, 200};

// What loading an entry whose pointer names `history` finds.
Loaded pointing_to(const std::string& history, std::optional<FolderId> folder = song_folder, bool enabled = true,
                   std::chrono::seconds window = 0s) {
  // The history is "/root/projects/" plus the given name, the same as running() builds it, so
  // pointing_to("a") and running(..., "a") name one history. The defaults (song_folder, enabled, a
  // 0s window) match the map entries the cases use, so such an entry counts as unchanged.
  return Loaded{"/root/projects/" + history, enabled, window, folder};
}

Watcher running(const std::string& work_id, const std::string& path, const std::string& history,
                std::optional<FolderId> folder = song_folder) {
  // The last field marks the watcher live; the case of a stopped watcher builds one with false
  // instead.
  return Watcher{work_id, path, "/root/projects/" + history, folder, true};
}

struct PlanCase {
  const char* name;
  // Each registry entry with what loading it gave; nullopt stands for an entry that failed to
  // load.
  std::vector<std::pair<Entry, std::optional<Loaded>>> entries;
  std::vector<Watcher> watchers;
  std::map<std::string, Watched> map;
  // One decision per entry, in the order of the entries.
  std::vector<Decision> expected;
};

// Lets gtest print a failing case by its name.
void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

class RescanPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(RescanPlan, DecidesEachEntryInRegistryOrder) {
  const PlanCase& c = GetParam();
  // The whole list is compared, so a decision that is missing, extra or out of order fails.
  EXPECT_EQ(plan_rescan(c.entries, c.watchers, c.map), c.expected);
}

// Two entries of one folder under different work ids, as a folder initialised twice leaves behind.
const Entry song_a{"a", "/music/Song"};
const Entry song_b{"b", "/music/Song"};

// An empty Decision means nothing is done or printed. Each number in stop is a position in the
// watcher list, which grows with each start within the rescan. In the case of two entries of one
// work id, no watcher exists beforehand, yet the second entry stops position 0, the one the first
// entry just started. The field watched_as names the entry that keeps the shared history when
// pointer_names_another is set.
INSTANTIATE_TEST_SUITE_P(
    Rules, RescanPlan,
    ::testing::Values(
        PlanCase{"NewEntryIsWatched", {{song_a, pointing_to("a")}}, {}, {}, {{.loaded = true, .start = true}}},
        PlanCase{"UnloadableUnwatchedEntryIsSkippedWithAWarning", {{song_a, std::nullopt}}, {}, {},
                 {{.warn_skipping = true}}},
        PlanCase{"UnloadableWatchedEntryKeepsItsWatcherSilently",
                 {{song_a, std::nullopt}},
                 {running("a", "/music/Song", "a")},
                 {{"a", {"/music/Song", 0s, 0}}},
                 {{}}},
        PlanCase{"UnchangedEntryKeepsItsWatcher",
                 {{song_a, pointing_to("a")}},
                 {running("a", "/music/Song", "a")},
                 {{"a", {"/music/Song", 0s, 0}}},
                 {{.loaded = true}}},
        PlanCase{"TurnedOffIsStopped",
                 {{song_a, pointing_to("a", song_folder, false)}},
                 {running("a", "/music/Song", "a")},
                 {{"a", {"/music/Song", 0s, 0}}},
                 {{.loaded = true, .reconcile = Reason::no_longer_watch_enabled, .stop = {0}}}},
        PlanCase{"OtherWindowIsReplaced",
                 {{song_a, pointing_to("a", song_folder, true, 300s)}},
                 {running("a", "/music/Song", "a")},
                 {{"a", {"/music/Song", 0s, 0}}},
                 {{.loaded = true, .reconcile = Reason::signing_interval_changed, .stop = {0}, .start = true}}},
        PlanCase{"OtherPathIsRelocated",
                 {{{"a", "/music/Song/"}, pointing_to("a")}},
                 {running("a", "/music/Song", "a")},
                 {{"a", {"/music/Song", 0s, 0}}},
                 {{.loaded = true, .reconcile = Reason::relocated, .stop = {0}, .start = true}}},
        PlanCase{"APointerNamingAnotherHistoryMovesTheWatcher",
                 {{song_a, pointing_to("z")}},
                 {running("a", "/music/Song", "a")},
                 {{"a", {"/music/Song", 0s, 0}}},
                 {{.loaded = true, .pointer_names_another = true, .reconcile = Reason::relocated, .stop = {0},
                   .start = true}}},
        PlanCase{"TheEntryThePointerNamesWatchesTheFolderWhateverTheOrder",
                 {{song_a, pointing_to("b")}, {song_b, pointing_to("b")}},
                 {},
                 {},
                 {{.loaded = true, .pointer_names_another = true, .watched_as = "b"}, {.loaded = true, .start = true}}},
        PlanCase{"TwoEntriesOfOneWorkIdReplaceEachOther",
                 {{song_a, pointing_to("a")}, {{"a", "/music/Other"}, pointing_to("a", other_folder)}},
                 {},
                 {},
                 {{.loaded = true, .start = true},
                  {.loaded = true, .reconcile = Reason::relocated, .stop = {0}, .start = true}}},
        PlanCase{"AListedEntryOfTheSameHistoryKeepsItsWatcher",
                 {{{"c", "/music/Copy"}, pointing_to("a", other_folder)}, {song_a, pointing_to("a")}},
                 {running("a", "/music/Song", "a")},
                 {{"a", {"/music/Song", 0s, 0}}},
                 {{.loaded = true, .pointer_names_another = true, .watched_as = "a"}, {.loaded = true}}},
        // The registry no longer lists a watcher's entry: it goes on, unless a listed entry now
        // holds its folder.
        PlanCase{"AWatcherWhoseEntryLeftStaysWhileNoListedEntryHoldsItsFolder",
                 {{{"c", "/music/Other"}, pointing_to("c", other_folder)}},
                 {running("a", "/music/Song", "a")},
                 {{"a", {"/music/Song", 0s, 0}}},
                 {{.loaded = true, .start = true}}},
        PlanCase{"AFolderInitialisedAgainStopsTheWatcherOfTheEntryThatLeft",
                 {{song_b, pointing_to("b")}},
                 {running("a", "/music/Song", "a")},
                 {{"a", {"/music/Song", 0s, 0}}},
                 {{.loaded = true, .stop = {0}, .start = true}}},
        PlanCase{"TheSameFolderReachedByAnotherPathCounts",
                 {{{"b", "/Volumes/Music/Song"}, pointing_to("b")}},
                 {running("a", "/music/Song", "a")},
                 {{"a", {"/music/Song", 0s, 0}}},
                 {{.loaded = true, .stop = {0}, .start = true}}},
        PlanCase{"AListedEntryNotWatchEnabledStillTakesItsFolderBack",
                 {{song_b, pointing_to("b", song_folder, false)}},
                 {running("a", "/music/Song", "a")},
                 {{"a", {"/music/Song", 0s, 0}}},
                 {{.loaded = true, .stop = {0}}}},
        PlanCase{"AListedEntryThatDoesNotLoadTakesNothing",
                 {{song_b, std::nullopt}},
                 {running("a", "/music/Song", "a")},
                 {{"a", {"/music/Song", 0s, 0}}},
                 {{.warn_skipping = true}}},
        PlanCase{"AStoppedWatcherIsNotStoppedAgain",
                 {{song_b, pointing_to("b")}},
                 {Watcher{"a", "/music/Song", "/root/projects/a", song_folder, false}},
                 {},
                 {{.loaded = true, .start = true}}},
        PlanCase{"TheHistoryPassesToTheOtherEntryOnceTheWatchingOneLeft",
                 {{song_a, pointing_to("b")}},
                 {running("b", "/music/Song", "b")},
                 {{"b", {"/music/Song", 0s, 0}}},
                 {{.loaded = true, .pointer_names_another = true, .stop = {0}, .start = true}}}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// The planner as the supervisor drives it: a watcher whose thread could not be started counts as
// ended, so a later entry of the same work id in that rescan is a new watcher, not a replacement.
TEST(RescanPlanner, AWatcherThatCouldNotStartIsNoneToReplace) {
  // Same work id as song_a at another path, so its decision depends on whether song_a's watcher is
  // still live.
  const Entry elsewhere{"a", "/music/Other"};
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "its thread refused" : "its thread started");
    // Both entries are listed, with no watchers and an empty map, then decided one call at a time
    // as a rescan would decide them.
    Planner planner({song_a, elsewhere}, {}, {});
    EXPECT_EQ(planner.decide(song_a, pointing_to("a")), (Decision{.loaded = true, .start = true}));
    if (failed) {
      // Reports that the watcher at position 0 did not start: its map entry goes and it is marked
      // not live, as the next two checks require.
      planner.start_failed(0);
      EXPECT_TRUE(planner.map().empty());
      EXPECT_FALSE(planner.watchers()[0].live);
    }
    const Decision replaced{.loaded = true, .reconcile = Reason::relocated, .stop = {0}, .start = true};
    const Decision started{.loaded = true, .start = true};
    // Traced: if the thread started, the second entry relocates and stops position 0; if it
    // failed, there is nothing to stop and the entry is simply started.
    EXPECT_EQ(planner.decide(elsewhere, pointing_to("a", other_folder)), failed ? started : replaced);
  }
}

}  // namespace
}  // namespace tallowmere_daemon::rescan_plan

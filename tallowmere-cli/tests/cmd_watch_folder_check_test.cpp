/*
 * Tests the check that decides whether a watched folder, held open as a descriptor, still holds a
 * given project. foreign_folder_finding reads the folder's .tallowmere pointer file and returns
 * nothing when it names the expected work id, or a text finding when it does not.
 * ProjectFolderCheck wraps that with a clock and a console. It warns once per finding on standard
 * error, and a missing pointer file or a missing folder is reported only after it has lasted a
 * grace period. When the project's folder is accepted after a warning, it prints one line on
 * standard output. Time is passed in as explicit points, so no test sleeps.
 */
#include "cmd_watch_folder_check.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "console.h"
#include "posix.h"
#include "test_support.h"
#include "unique_fd.h"

namespace tallowmere_cli::cmd_watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tallowmere_core::UniqueFd;
using tallowmere_core::posix::open_folder;
using tallowmere_test::write_file;

// Builds the JSON text of a pointer file naming the given work id; the doubled braces come out as
// literal braces. The id is inserted without escaping, so a caller can pass a JSON escape sequence
// such as a backslash followed by n and have it decoded as a line feed.
std::string pointer_naming(std::string_view work_id) {
  return fmt::format(R"({{"schema_version":"0.1","work_id":"{}","warning":"Managed by tallowmere."}})", work_id);
}

// Each case prepares a fresh folder, opens it and compares the finding with the case's
// expectation. Only a prefix is compared, since some findings go on with the reader's own error
// detail.
TEST(ForeignFolderFindingTest, OnlyAPointerFileNamingTheProjectMakesItsFolder) {
  struct Case {
    const char* label;
    void (*prepare)(const fs::path& folder);
    std::optional<std::string> finding;  // a prefix of it
  };
  // The FIFO case passes only if reading the pointer file does not block on a FIFO with no writer.
  // A dangling link counts as no pointer file at all. A work id holding "../" is refused as
  // unreadable rather than compared. The line-feed case expects the decoded line feed to be shown
  // escaped again in the finding.
  const std::vector<Case> cases{
      {"the project's own", [](const fs::path& f) { write_file(f / ".tallowmere", pointer_naming("w-mine")); },
       std::nullopt},
      {"another project's", [](const fs::path& f) { write_file(f / ".tallowmere", pointer_naming("w-other")); },
       "its pointer file names work id w-other"},
      {"a work id with a line feed, escaped",
       [](const fs::path& f) { write_file(f / ".tallowmere", pointer_naming("w-\\nforged")); },
       "its pointer file names work id w-\\nforged"},
      {"no pointer file", [](const fs::path&) {}, "it has no pointer file .tallowmere"},
      {"a dangling link for one", [](const fs::path& f) { fs::create_symlink(f / "gone", f / ".tallowmere"); },
       "it has no pointer file .tallowmere"},
      {"a FIFO for one, never waited on",
       [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / ".tallowmere").c_str(), 0600), 0); },
       "its pointer file cannot be read: failed to read pointer file "},
      {"an empty pointer file", [](const fs::path& f) { write_file(f / ".tallowmere", ""); },
       "its pointer file cannot be read: pointer file "},
      {"one escaping the projects folder",
       [](const fs::path& f) { write_file(f / ".tallowmere", pointer_naming("../w-mine")); },
       "its pointer file cannot be read: pointer file "},
  };
  for (const auto& c : cases) {
    tallowmere_test::TempDir temp;
    c.prepare(temp.path());
    // The descriptor is opened after prepare has run, so it sees the folder's final contents.
    const UniqueFd folder = open_folder(temp.path());
    const auto finding = foreign_folder_finding(temp.path(), folder.get(), "w-mine");
    // Presence is asserted first, so the prefix check below never dereferences an empty
    // expectation; the label and any finding are printed on failure.
    ASSERT_EQ(finding.has_value(), c.finding.has_value()) << c.label << ": " << finding.value_or("");
    if (finding) {
      EXPECT_TRUE(finding->starts_with(*c.finding)) << c.label << ": " << *finding;
    }
  }
}

// The pointer file judged is the one of the folder held open, not of whatever the path leads to.
TEST(ForeignFolderFindingTest, ThePointerFileIsReadThroughTheFolderHeld) {
  tallowmere_test::TempDir temp;
  const fs::path song = temp / "Song";
  write_file(song / ".tallowmere", pointer_naming("w-mine"));
  const UniqueFd held = open_folder(song);
  // After the rename the held descriptor follows the folder to Song-away, and a new Song folder is
  // created at the old path holding another project's pointer file. The path and the descriptor
  // now name different folders.
  fs::rename(song, temp / "Song-away");
  write_file(song / ".tallowmere", pointer_naming("w-other"));
  // Given the old path but the held descriptor, the check still accepts. This shows the pointer
  // file is read through the descriptor and not by path.
  EXPECT_EQ(foreign_folder_finding(song, held.get(), "w-mine"), std::nullopt);
  const UniqueFd there = open_folder(song);
  // A descriptor opened at the path now reaches the new folder, which names w-other.
  EXPECT_EQ(foreign_folder_finding(song, there.get(), "w-mine"), "its pointer file names work id w-other");
}

// The display path "/Users/a/Song" is fixed and differs from the temporary folder, so expected
// warnings can be written as constant text.
class ProjectFolderCheckTest : public ::testing::Test {
 protected:
  std::vector<std::string> warnings() const { return console_.err_lines(); }
  std::string warning(const std::string& finding) const {
    return "WARNING: /Users/a/Song does not hold project w-mine now: " + finding +
           "; nothing there is recorded until the project's own folder is back at that path";
  }
  // Opens the folder afresh on each call so the check sees the pointer file as it stands now; the
  // descriptor is closed when this returns.
  bool check(ProjectFolderCheck& check, Clock::time_point now) const {
    const UniqueFd folder = open_folder(folder_);
    return check(folder_, folder.get(), now);
  }

  console::Capture console_;
  tallowmere_test::TempDir temp_;
  const fs::path folder_ = temp_.path();
  ProjectFolderCheck check_{"/Users/a/Song", "w-mine"};
  // Captured once; every step adds an offset to it, so results do not depend on how long the test
  // really takes.
  const Clock::time_point start_ = Clock::now();
};

TEST_F(ProjectFolderCheckTest, AnotherProjectIsReportedAtOnceAndOnlyOnce) {
  write_file(folder_ / ".tallowmere", pointer_naming("w-other"));
  EXPECT_FALSE(check(check_, start_));
  // The same finding seen again ten seconds later adds no second warning.
  EXPECT_FALSE(check(check_, start_ + 10s));
  EXPECT_EQ(warnings(), std::vector<std::string>{warning("its pointer file names work id w-other")});

  // Taken, then found again: a finding of its own.
  write_file(folder_ / ".tallowmere", pointer_naming("w-mine"));
  // An accepted check clears the finding, so the next foreign pointer file counts as new.
  EXPECT_TRUE(check(check_, start_ + 11s));
  write_file(folder_ / ".tallowmere", pointer_naming("w-other"));
  EXPECT_FALSE(check(check_, start_ + 12s));
  // The second foreign finding after acceptance produced a second warning.
  EXPECT_EQ(warnings().size(), 2u);
}

// A folder being copied or restored into place has no pointer file for a moment: that is said only
// once it has stood so for the grace period.
TEST_F(ProjectFolderCheckTest, AFolderWithoutAPointerFileIsReportedOnceItHasStoodSoAWhile) {
  // With no pointer file at all, the first checks refuse the folder silently while the grace
  // period runs.
  EXPECT_FALSE(check(check_, start_));
  EXPECT_FALSE(check(check_, start_ + 1s));
  EXPECT_TRUE(warnings().empty());
  // Exactly at start plus the grace period the warning appears, so the grace bound is reached, not
  // exceeded.
  EXPECT_FALSE(check(check_, start_ + ProjectFolderCheck::unfinished_folder_grace));
  // Still missing at 60s, but the finding was already said.
  EXPECT_FALSE(check(check_, start_ + 60s));
  EXPECT_EQ(warnings(), std::vector<std::string>{warning("it has no pointer file .tallowmere")});

  // The pointer file arriving in time says nothing at all.
  ProjectFolderCheck restored{"/Users/a/Song", "w-mine"};
  tallowmere_test::TempDir other;
  const UniqueFd other_folder = open_folder(other.path());
  EXPECT_FALSE(restored(other.path(), other_folder.get(), start_));
  write_file(other.path() / ".tallowmere", pointer_naming("w-mine"));
  // Accepted at 1s with no warning, and no "watching goes on" line either, because nothing had
  // been said before.
  EXPECT_TRUE(restored(other.path(), other_folder.get(), start_ + 1s));
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(console_.out_lines().empty());
}

// What the check is told in turn, and what it says: a path without a folder is said to be left
// once it has stood so for the grace period, a folder moved aside and straight back says nothing,
// and the project's folder accepted after anything was said says that watching goes on, once.
TEST_F(ProjectFolderCheckTest, AFolderThatLeftThePathIsReportedAndItsReturnSaysWatchingGoesOn) {
  const std::string gone =
      "WARNING: project w-mine is no longer at /Users/a/Song (moved, renamed or deleted): its saves are not recorded "
      "until a folder holding its pointer file stands there again, or the registry names its new place and the "
      "service rescans";
  const std::string goes_on = "/Users/a/Song holds project w-mine again; watching goes on";
  // The temporary folder holds this project's pointer file, so every At::Mine step is accepted.
  write_file(folder_ / ".tallowmere", pointer_naming("w-mine"));
  enum class At { Nothing, Mine, Other };
  struct Step {
    At at;
    std::chrono::seconds after;
    std::vector<std::string> err;  // what has been said on standard error so far
    std::vector<std::string> out;  // and on standard output
  };
  // Absence from 1s to 2s is too short to report. Absence counted from 3s is reported at 5s and
  // not at 4s. Acceptance at 31s prints "goes on" once, and 32s does not repeat it. The absence at
  // 33s is cut off by the foreign folder at 34s, which is warned about at once. Acceptance at 35s
  // prints "goes on" a second time because something was said again.
  const std::vector<Step> steps{
      {At::Mine, 0s, {}, {}},
      {At::Nothing, 1s, {}, {}},  // moved aside
      {At::Mine, 2s, {}, {}},     // and straight back: nothing to say
      {At::Nothing, 3s, {}, {}},
      {At::Nothing, 4s, {}, {}},
      {At::Nothing, 5s, {gone}, {}},
      {At::Nothing, 30s, {gone}, {}},
      {At::Mine, 31s, {gone}, {goes_on}},
      {At::Mine, 32s, {gone}, {goes_on}},
      {At::Nothing, 33s, {gone}, {goes_on}},
      {At::Other, 34s, {gone, warning("its pointer file names work id w-other")}, {goes_on}},
      {At::Mine, 35s, {gone, warning("its pointer file names work id w-other")}, {goes_on, goes_on}},
  };
  tallowmere_test::TempDir other;
  write_file(other.path() / ".tallowmere", pointer_naming("w-other"));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(i);
    const Clock::time_point now = start_ + step.after;
    bool accepted = false;
    switch (step.at) {
      case At::Nothing:
        // A descriptor of -1 stands for no folder at the path.
        accepted = check_(folder_, -1, now);
        break;
      case At::Mine:
        accepted = check(check_, now);
        break;
      case At::Other: {
        const UniqueFd folder = open_folder(other.path());
        // Another project's folder is held while the watched path is given, so the finding is
        // about the held folder.
        accepted = check_(folder_, folder.get(), now);
        break;
      }
    }
    // Only steps that hold the project's own folder may be accepted.
    EXPECT_EQ(accepted, step.at == At::Mine);
    // Whole accumulated outputs are compared at each step, so any extra line at any step fails.
    EXPECT_EQ(console_.err_lines(), step.err);
    EXPECT_EQ(console_.out_lines(), step.out);
  }
}

}  // namespace
}  // namespace tallowmere_cli::cmd_watch

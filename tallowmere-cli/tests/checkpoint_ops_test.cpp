/*
 * Tests the checkpoint append against real files in a temporary project. The append takes the
 * ledger lock, reads the ledger to find the new entry's position and parent, writes one signed
 * JSON line, and then replaces the manifest's head and sequence on disk. The AppendTest fixture
 * supplies paths_, manifest_, key_, draft() and an append() helper. Tests check the exact bytes of
 * the ledger and manifest afterwards, and the error chains on failure. Other tests cover lock
 * waits and timeouts, appends from forked processes, repair of a torn tail, the central root
 * check, settle_manifest_head, next_local_timestamp and local_path_for.
 */
#include "checkpoint_ops.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "append_fixture.h"
#include "console.h"
#include "entry_builder.h"
#include "forked_child.h"
#include "linux_process.h"
#include "json/document.h"
#include "ledger.h"
#include "signature_check.h"
#include "test_support.h"
#include "text.h"

namespace tallowmere_cli {
namespace {

namespace fs = std::filesystem;
namespace timestamp = tallowmere_core::timestamp;
using namespace std::chrono_literals;
using append_testing::AppendTest;
using append_testing::foreign_entry;
using append_testing::line_of;
using append_testing::manifest_on_disk;
using append_testing::test_public;
using tallowmere_core::LedgerEntry;
using tallowmere_core::SigningKey;
using tallowmere_core::WorkManifest;
using tallowmere_test::read_file;
using tallowmere_test::TempDir;
using tallowmere_test::wait_until;
using tallowmere_test::write_file;
using tallowmere_test::run_in_child;
using tallowmere_test::ScopedEnv;


// The manifest on disk after an append: the sequence's value replaced where it stands, the absent
// head added after the last member, written as compactly as the file is; nothing else changes.
std::string expected_manifest_text(const std::string& head_hash, std::uint64_t sequence) {
  // Starts from the fixture's manifest text, so the expectation is byte-exact and not rebuilt
  // through a serializer.
  std::string text(manifest_on_disk);
  // The first ":0," is taken to be the sequence's value; the +1 skips the colon so that only the
  // digit is swapped. For example, sequence 12 turns ":0," into ":12,".
  text.replace(text.find(":0,") + 1, 1, std::to_string(sequence));
  // Inserted before the final character of the text, with no whitespace, so the new member sits
  // after the last one in the same compact form.
  text.insert(text.size() - 1, ",\"current_head_hash\":\"" + head_hash + "\"");
  return text;
}

// The manifest's inode is recorded first, so the test can later prove that the manifest was
// replaced rather than rewritten.
TEST_F(AppendTest, FirstEntryStartsTheLedgerAndTheManifestFollowsIt) {
  struct stat before {};
  ASSERT_EQ(::stat(paths_.manifest_file.c_str(), &before), 0);

  auto entry = append();
  ASSERT_TRUE(entry) << entry.error().one_line();

  EXPECT_EQ(entry->causal_position, 0u);
  EXPECT_TRUE(entry->parent_entry_hashes.empty());
  EXPECT_EQ(entry->contributor_id, "alice");
  // The identifier must have the version-4 UUID form: lowercase hex groups of 8-4-4-4-12, a '4' as
  // the version nibble, and 8, 9, a or b as the variant nibble.
  EXPECT_TRUE(std::regex_match(entry->entry_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << entry->entry_id;
  EXPECT_EQ(entry->event_type, tallowmere_core::EventType::SessionSave);
  ASSERT_TRUE(entry->daw_context);
  EXPECT_EQ(entry->daw_context->daw_name, "Reaper");
  ASSERT_EQ(entry->content_refs.size(), 1u);
  EXPECT_EQ(entry->content_refs[0].storage.local_path, "mix.rpp");
  EXPECT_FALSE(entry->timestamp_trusted);
  EXPECT_FALSE(entry->notes);
  EXPECT_TRUE(timestamp::parse_rfc3339(entry->timestamp_local)) << entry->timestamp_local;
  // The stored hash must equal one recomputed from the entry's own fields, and the signature must
  // verify against the fixture's public key.
  EXPECT_EQ(entry->entry_hash, *tallowmere_core::entry_builder::compute_entry_hash(*entry));
  EXPECT_TRUE(tallowmere_test::signature_verifies(*entry, test_public));

  // The ledger holds exactly the returned entry, as one line.
  EXPECT_EQ(ledger_text(), line_of(*entry) + "\n");

  // The caller's manifest copy is updated in place, as well as the file on disk.
  EXPECT_EQ(manifest_.current_head_hash, entry->entry_hash);
  EXPECT_EQ(manifest_.current_sequence, 1u);
  EXPECT_EQ(read_file(paths_.manifest_file), expected_manifest_text(entry->entry_hash, 1));
  // Replaced by a rename, not rewritten in place, and no temporary file is left over.
  struct stat after {};
  ASSERT_EQ(::stat(paths_.manifest_file.c_str(), &after), 0);
  // A different inode means a new file was renamed over the old path; an in-place rewrite would
  // keep the same inode.
  EXPECT_NE(before.st_ino, after.st_ino);
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(paths_.central_dir)) names.insert(item.path().filename().string());
  // Only the ledger, its lock file and the manifest may remain, so no temporary file from the
  // replace may be left behind.
  EXPECT_EQ(names, (std::set<std::string>{"ledger.jsonl", "ledger.jsonl.lock", "manifest.json"}));
}

// The entry's position and parent are taken from what the ledger holds, not from the counters in
// the manifest the caller passes in.
TEST_F(AppendTest, PositionAndParentComeFromTheLedgerNotTheCallersCopy) {
  std::vector<LedgerEntry> appended;
  for (int i = 0; i < 3; ++i) {
    auto entry = append();
    ASSERT_TRUE(entry) << entry.error().one_line();
    appended.push_back(*entry);
  }
  // A blank line between the first two entries is no entry.
  const auto lines = tallowmere_test::lines_of(ledger_text());
  ASSERT_EQ(lines.size(), 3u);
  // A line of only a space and a tab is put between the first two entries; the reader must skip
  // it, so the count of entries stays at three.
  write_file(paths_.ledger_file, lines[0] + "\n \t\n" + lines[1] + "\n" + lines[2] + "\n");

  // A caller whose manifest copy is far behind still appends in the right place.
  WorkManifest stale = *tallowmere_core::json::read_document<WorkManifest>(manifest_on_disk);
  auto fourth = append(stale);
  ASSERT_TRUE(fourth) << fourth.error().one_line();
  // Position 3 and the third entry's hash as parent both come from the ledger, whatever the stale
  // copy claims.
  EXPECT_EQ(fourth->causal_position, 3u);
  EXPECT_EQ(fourth->parent_entry_hashes, std::vector<std::string>{appended[2].entry_hash});
  // The stale copy itself is brought up to 4 by the append.
  EXPECT_EQ(stale.current_sequence, 4u);
  EXPECT_EQ(read_file(paths_.manifest_file), expected_manifest_text(fourth->entry_hash, 4));

  auto reread = tallowmere_core::ledger::read_ledger(paths_.ledger_file);
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->entries.size(), 4u);
  // Starts at 1 because each entry from the second on is checked against the one before it.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(reread->entries[i].causal_position, i);
    EXPECT_EQ(reread->entries[i].parent_entry_hashes, std::vector<std::string>{reread->entries[i - 1].entry_hash});
  }
}

// A last entry that lacks its line feed (a writer stopped between its two writes) reads as whole;
// appending straight after it would join two entries on one line.
TEST_F(AppendTest, LastEntryWithoutLineFeedGetsOneBeforeTheNewLine) {
  struct Case {
    const char* name;
    std::string line_end;
  };
  // One case has no line end at all and one has a lone CR; both leave the previous entry readable
  // but unterminated.
  const Case cases[] = {{"nothing after the entry", ""}, {"a lone carriage return", "\r"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An entry from another writer at position 0, with a hash of 64 'b' characters, so the parent
    // the append picks can be recognized.
    const std::string previous = line_of(foreign_entry(0, "2001-01-01T00:00:00+00:00", std::string(64, 'b')));
    write_file(paths_.ledger_file, previous + c.line_end);

    auto entry = append();
    ASSERT_TRUE(entry) << entry.error().one_line();
    EXPECT_EQ(entry->causal_position, 1u);
    EXPECT_EQ(entry->parent_entry_hashes, std::vector<std::string>{std::string(64, 'b')});
    // Exactly one LF is added after whatever the last line already had, so a lone CR is kept and
    // followed by the LF.
    EXPECT_EQ(ledger_text(), previous + c.line_end + "\n" + line_of(*entry) + "\n");
    auto reread = tallowmere_core::ledger::read_ledger(paths_.ledger_file);
    ASSERT_TRUE(reread) << reread.error().message();
    EXPECT_EQ(reread->entries.size(), 2u);
    // After the append, the ledger has no incomplete tail, because the earlier entry is now
    // properly terminated.
    EXPECT_FALSE(reread->trailing_incomplete);
  }
}

TEST_F(AppendTest, TornLastLineIsRefusedAndNothingIsWritten) {
  // A whole entry followed by the start of a JSON object with no line end: a tail left by a writer
  // that stopped mid-write.
  const std::string torn =
      line_of(foreign_entry(0, "2001-01-01T00:00:00+00:00", std::string(64, 'b'))) + "\n" + R"({"entry_id":"ab)";
  write_file(paths_.ledger_file, torn);
  // A copy taken before the append, so the caller's manifest can be shown to be unchanged.
  const WorkManifest before = manifest_;

  // No repair callback is passed here, so a torn tail must stop the append before anything is
  // written.
  auto entry = append();
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().one_line(),
            "ledger has an unrepaired trailing incomplete line; this should have been handled before appending");
  // The ledger, the manifest file and the caller's copy all stay exactly as they were.
  EXPECT_EQ(ledger_text(), torn);
  EXPECT_EQ(read_file(paths_.manifest_file), manifest_on_disk);
  EXPECT_EQ(manifest_.current_sequence, before.current_sequence);
  EXPECT_EQ(manifest_.current_head_hash, before.current_head_hash);
}

// Each case breaks a different step before any line is written, and the error must name the step,
// the path and the OS cause.
TEST_F(AppendTest, FailuresCarryTheirContextAndCause) {
  // The expected text uses the form "message (os error N)" that the code's error chain produces.
  const std::string enoent = "No such file or directory (os error 2)";
  const std::string eisdir = "Is a directory (os error 21)";
  struct Case {
    const char* name;
    std::function<void(ProjectPaths&)> arrange;
    std::function<std::string(const ProjectPaths&)> expected;
    // When true, the line is expected to be on disk and the caller's manifest to name it; when
    // false, nothing may change.
    bool line_written;
  };
  const Case cases[] = {
      {"the lock file cannot be created",
       [](ProjectPaths& p) { p.ledger_file = p.central_dir / "missing" / "ledger.jsonl"; },
       [=](const ProjectPaths& p) {
         // The lock file's path is the ledger path with ".lock" appended; the OS message appears
         // twice in the expected chain.
         const std::string l = p.ledger_file.string();
         return "failed to acquire the ledger lock for " + l +
                " (another tallowmere process may be checkpointing this project): I/O error at " + l + ".lock: " +
                enoent + ": " + enoent;
       },
       false},
      {"the ledger is a directory", [](ProjectPaths& p) { fs::create_directory(p.ledger_file); },
       [=](const ProjectPaths& p) {
         const std::string l = p.ledger_file.string();
         return "failed to read " + l + ": I/O error at " + l + ": " + eisdir + ": " + eisdir;
       },
       false},
      {"a malformed line that is not the torn tail",
       [](ProjectPaths& p) { write_file(p.ledger_file, "garbage\n"); },
       [](const ProjectPaths& p) {
         const std::string l = p.ledger_file.string();
         return "failed to read " + l + ": failed to parse JSON at " + l + " line 1: expected value at line 1 column 1";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh temporary project, so one case's broken paths cannot affect the next.
    TempDir temp;
    ProjectPaths paths = paths_in(temp.path());
    fs::create_directories(paths.central_dir);
    write_file(paths.manifest_file, manifest_on_disk);
    c.arrange(paths);
    // Snapshots the ledger only when it is a regular file, because some cases make it a directory
    // or leave it absent.
    const std::string ledger_before = fs::is_regular_file(paths.ledger_file) ? read_file(paths.ledger_file) : "";
    WorkManifest manifest = manifest_;

    // Called directly with no repair callback, so the error chain is exactly what append_locked
    // returns.
    auto entry = checkpoint_ops::append_locked(paths, manifest, "alice", key_, draft());
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().one_line(), c.expected(paths));
    if (c.line_written) {
      // The line is on disk, and the caller's manifest already names it as the head.
      auto reread = tallowmere_core::ledger::read_ledger(paths.ledger_file);
      ASSERT_TRUE(reread);
      ASSERT_EQ(reread->entries.size(), 1u);
      EXPECT_EQ(manifest.current_head_hash, reread->entries[0].entry_hash);
      EXPECT_EQ(manifest.current_sequence, 1u);
    } else {
      // A ledger that is a directory or is missing has no bytes to compare, so only a regular file
      // is checked.
      if (fs::is_regular_file(paths.ledger_file)) {
        EXPECT_EQ(read_file(paths.ledger_file), ledger_before);
      }
      EXPECT_EQ(read_file(paths.manifest_file), manifest_on_disk);
      EXPECT_EQ(manifest.current_sequence, 0u);
      // The caller's copy keeps sequence 0 and no head when the append fails.
      EXPECT_FALSE(manifest.current_head_hash);
    }
  }
}

// Once the line is synced the checkpoint stands: failing it would keep the entry out of the
// caller's history, and the next notification of the same save would append it a second time.
TEST_F(AppendTest, ManifestThatCannotBeReplacedLeavesTheCheckpointStandingWithAWarning) {
  // Captures the console's stderr lines so the warning text can be compared exactly.
  console::Capture console;
  fs::remove(paths_.manifest_file);
  // A directory now stands at the manifest path, so replacing it with a file fails with EISDIR
  // after the ledger line has already been written.
  fs::create_directory(paths_.manifest_file);
  auto entry = append();
  ASSERT_TRUE(entry) << entry.error().one_line();
  EXPECT_EQ(ledger_text(), line_of(*entry) + "\n");
  // The caller's copy still moves to the new head, so the in-memory history includes the recorded
  // checkpoint.
  EXPECT_EQ(manifest_.current_head_hash, entry->entry_hash);
  EXPECT_EQ(manifest_.current_sequence, 1u);
  const std::string m = paths_.manifest_file.string();
  // Builds the message from std::error_code so it matches the platform's own text for EISDIR.
  const std::string eisdir = std::error_code(EISDIR, std::generic_category()).message() + " (os error 21)";
  EXPECT_EQ(console.err_lines(), std::vector<std::string>{"WARNING: checkpoint recorded in " +
                                                          paths_.ledger_file.string() + ", but failed to update " + m +
                                                          ": I/O error at " + m + ": " + eisdir + ": " + eisdir});
}

// What another program wrote into the manifest since the caller loaded it survives an append byte
// for byte: only the values of the head and the sequence change.
TEST_F(AppendTest, ManifestChangedMeanwhileKeepsEverythingButTheHead) {
  // A manifest edited by another program: a new title, a second contributor, and members the
  // struct may not model ("note" and "later"). All of it must survive the append.
  constexpr std::string_view edited =
      R"({"schema_version":"1","work_id":"w1","title":"Renamed","created_at":"2026-01-01T00:00:00+01:00",)"
      R"("contributors":[{"contributor_id":"alice","display_name":"Alice","public_key":"pk",)"
      R"("key_created_at":"2026-01-01T00:00:00+01:00","device_label":null,"key_backed_up_at":null,"note":{"a":1}},)"
      R"({"contributor_id":"bob","display_name":"Bob","public_key":"pk2","key_created_at":"2026-02-01T00:00:00+01:00",)"
      R"("device_label":"laptop","key_backed_up_at":null}],"current_head_hash":null,"current_sequence":0,"later":[1,2]})";
  write_file(paths_.manifest_file, edited);
  auto entry = append();
  ASSERT_TRUE(entry) << entry.error().one_line();
  std::string expected(edited);
  // The 25 characters replaced are `null,"current_sequence":0`: 5 for "null,", 18 for the quoted
  // key and 2 for ":0". They become the quoted head and sequence 1.
  expected.replace(expected.find("null,\"current_sequence\":0"), 25, "\"" + entry->entry_hash + "\",\"current_sequence\":1");
  EXPECT_EQ(read_file(paths_.manifest_file), expected);
  // The caller's copy is reloaded from the merged file, so it now sees the other program's
  // contributor and title.
  ASSERT_EQ(manifest_.contributors.size(), 2u);
  EXPECT_EQ(manifest_.contributors[1].contributor_id, "bob");
  EXPECT_EQ(manifest_.title, "Renamed");
}

// The file-size limit holds for root too: the line's write stops part way with EFBIG.
TEST_F(AppendTest, LineThatCannotBeWrittenFailsAndLeavesTheManifestAlone) {
  // One whole foreign entry, so the limit can be set just above the ledger's current size.
  const std::string previous = line_of(foreign_entry(0, "2001-01-01T00:00:00+00:00", std::string(64, 'b'))) + "\n";
  write_file(paths_.ledger_file, previous);
  // Runs in a child because the file-size limit applies to the whole process and would outlive the
  // test.
  const auto outcome = run_in_child([&] {
    // Allows only 40 more bytes, which is less than the new line needs (its hash alone is 64
    // characters), so the write stops part way.
    if (!tallowmere_test::limit_file_size(previous.size() + 40)) return std::string("setrlimit failed");
    auto entry = append();
    // Reports the error line and then the caller's sequence, so the parent can see that the copy
    // stayed at 0.
    return (entry ? std::string("appended") : entry.error().one_line()) + "\n" +
           std::to_string(manifest_.current_sequence);
  });
  const std::string l = paths_.ledger_file.string();
  const std::string efbig = "File too large (os error 27)";
  EXPECT_EQ(outcome.output, "failed to append to " + l + ": I/O error at " + l + ": " + efbig + ": " + efbig + "\n0");
  EXPECT_EQ(read_file(paths_.manifest_file), manifest_on_disk);
  // Only the earlier bytes are checked, because a partial line may follow them.
  EXPECT_EQ(read_file(paths_.ledger_file).substr(0, previous.size()), previous);
}

// getrandom(2) refused by a system-call filter in a child: the identifier cannot be made, the
// append reports it and writes nothing.
TEST_F(AppendTest, RandomSourceFailureIsAnErrorNotACrash) {
  // Runs in a child because the system-call filter cannot be removed once installed.
  const auto outcome = run_in_child([&] {
    if (!tallowmere_test::linux_process::refuse_random_source(EIO)) return std::string("no seccomp");
    auto entry = append();
    return entry ? std::string("appended") : entry.error().one_line();
  });
  // Where no filter can be installed, the test is skipped instead of failing.
  if (outcome.output == "no seccomp") GTEST_SKIP() << "system-call filters are not available here";
  EXPECT_EQ(outcome.output,
            "failed to make an identifier for the new ledger entry: failed to read the operating system's random "
            "source: Input/output error (os error 5)");
  // The ledger may have been created by the lock step, but no line may be in it.
  EXPECT_FALSE(fs::exists(paths_.ledger_file) && !read_file(paths_.ledger_file).empty());
  EXPECT_EQ(read_file(paths_.manifest_file), manifest_on_disk);
}

// Another open of the lock file, as another process holds it.
class RivalLock {
 public:
  // flock locks belong to an open file description, so this separate open conflicts with the
  // append's lock even in the same process.
  explicit RivalLock(const fs::path& lock_file) : fd_(::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) {
    // The request does not block, so locked() reports false when the append already holds the
    // lock. Tests use this to see whether the lock is held.
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~RivalLock() { release(); }
  bool locked() const { return locked_; }
  // Closing the descriptor drops the flock; setting it to -1 makes a second call, and the
  // destructor's call, do nothing.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool locked_ = false;
};

TEST_F(AppendTest, WaitsForAnotherHolderAndAppendsOnceItLetsGo) {
  RivalLock rival(tallowmere_core::LedgerLock::lock_file_for(paths_.ledger_file));
  ASSERT_TRUE(rival.locked());
  // Set just before the release, so reading it after append returns shows whether the append
  // waited for the release.
  std::atomic<bool> released{false};
  std::thread holder([&] {
    // Three seconds, which stays under the ten-second limit tested below, so the append must wait
    // rather than give up.
    std::this_thread::sleep_for(3s);  // how long the other holder keeps the lock
    released = true;
    rival.release();
  });
  auto entry = append();
  // Read before the join; true means the append returned only after the rival had let go.
  const bool released_before_append_returned = released;
  // Joined before any assert can return, so the thread never outlives the rival it releases.
  holder.join();
  ASSERT_TRUE(entry) << entry.error().one_line();
  EXPECT_TRUE(released_before_append_returned);
  EXPECT_EQ(ledger_text(), line_of(*entry) + "\n");
}

// A caller that can repair a torn tail is handed it under the lock, and the append then follows
// the last whole entry; a caller that cannot is refused, as without a repair.
TEST_F(AppendTest, TornLastLineGoesToTheRepairUnderTheLock) {
  const std::string whole = line_of(foreign_entry(0, "2001-01-01T00:00:00+00:00", std::string(64, 'b')));
  const std::string torn = R"({"entry_id":"ab)";
  const fs::path lock_file = tallowmere_core::LedgerLock::lock_file_for(paths_.ledger_file);
  struct Case {
    const char* name;
    std::function<Status()> repair;
    // An empty string means the append must succeed; otherwise it is the exact error line
    // expected.
    std::string error;  // empty: the entry is appended
  };
  const Case cases[] = {
      {"a repair that fails", [] { return Status(std::unexpected(ErrorChain("disk on fire").context("repair"))); },
       "repair: disk on fire"},
      {"a repair that leaves the line", [] { return Status(); },
       "ledger has an unrepaired trailing incomplete line; this should have been handled before appending"},
      {"a repair that cuts the line",
       [&] {
         // Rewrites the ledger to the whole line only, as a repair that truncates the tail would.
         write_file(paths_.ledger_file, whole + "\n");
         return Status();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same torn ledger, since the previous case may have cut it.
    write_file(paths_.ledger_file, whole + "\n" + torn);
    const std::string manifest_before = read_file(paths_.manifest_file);
    std::optional<tallowmere_core::TrailingIncomplete> handed;
    bool lock_held = false;
    auto entry = checkpoint_ops::append_locked(paths_, manifest_, "alice", key_, draft(),
                                               [&](const tallowmere_core::TrailingIncomplete& tail) {
                                                 handed = tail;
                                                 // A fresh rival that cannot lock shows the append
                                                 // holds the lock while the repair runs.
                                                 lock_held = !RivalLock(lock_file).locked();
                                                 return c.repair();
                                               });
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(handed->line_number, 2u);
    EXPECT_EQ(handed->raw_line, torn);
    EXPECT_TRUE(lock_held);
    if (c.error.empty()) {
      ASSERT_TRUE(entry) << entry.error().one_line();
      // After the cut, the new entry follows the whole entry as though the tail had never been
      // there.
      EXPECT_EQ(entry->causal_position, 1u);
      EXPECT_EQ(entry->parent_entry_hashes, std::vector<std::string>{std::string(64, 'b')});
      EXPECT_EQ(ledger_text(), whole + "\n" + line_of(*entry) + "\n");
    } else {
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error().one_line(), c.error);
      // Whatever the repair returned, a refused append leaves the torn tail and the manifest
      // exactly as they were.
      EXPECT_EQ(ledger_text(), whole + "\n" + torn);
      EXPECT_EQ(read_file(paths_.manifest_file), manifest_before);
    }
  }
}

// The one test that waits out the lock's ten seconds.
TEST_F(AppendTest, GivesUpAfterTenSecondsAndWritesNothing) {
  const fs::path lock_file = tallowmere_core::LedgerLock::lock_file_for(paths_.ledger_file);
  RivalLock rival(lock_file);
  ASSERT_TRUE(rival.locked());

  auto entry = append();
  ASSERT_FALSE(entry);
  const std::string line = entry.error().one_line();
  // The message is split around the waited time, which varies; prefix and suffix must match
  // exactly.
  const std::string prefix = "failed to acquire the ledger lock for " + paths_.ledger_file.string() +
                             " (another tallowmere process may be checkpointing this project): timed out after ";
  const std::string suffix = "s waiting for the ledger lock at " + lock_file.string() +
                             " (another tallowmere process may be checkpointing this project)";
  ASSERT_GT(line.size(), prefix.size() + suffix.size()) << line;
  EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
  EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
  const std::string waited = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  // The waited time must be a whole number of seconds, optionally with a fraction that does not
  // end in zero. For example, "10" or "10.25" passes and "10.50" does not.
  EXPECT_TRUE(std::regex_match(waited, std::regex("[0-9]+(\\.[0-9]*[1-9])?"))) << waited;
  EXPECT_GE(std::stod(waited), 10.0) << waited;

  // Nothing opened the ledger, since the lock was never won; only the lock file exists.
  EXPECT_FALSE(fs::exists(paths_.ledger_file));
  EXPECT_TRUE(fs::exists(lock_file));
  EXPECT_EQ(read_file(paths_.manifest_file), manifest_on_disk);
  EXPECT_EQ(manifest_.current_sequence, 0u);
}

// Checks a whole ledger: consecutive positions from 0, each parent the entry before, every hash
// recomputing and every signature verifying.
void expect_sound_chain(const std::vector<LedgerEntry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Traces the index so a failure names the entry it is in.
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].causal_position, i);
    if (i == 0) {
      EXPECT_TRUE(entries[i].parent_entry_hashes.empty());
    } else {
      EXPECT_EQ(entries[i].parent_entry_hashes, std::vector<std::string>{entries[i - 1].entry_hash});
    }
    EXPECT_EQ(*tallowmere_core::entry_builder::compute_entry_hash(entries[i]), entries[i].entry_hash);
    EXPECT_TRUE(tallowmere_test::signature_verifies(entries[i], test_public));
  }
}

// Two processes append 200 entries each to one project; the lock must keep every line whole and
// the chain unbroken.
TEST_F(AppendTest, TwoProcessesAppendingAtOnceNeverInterleave) {
  constexpr int per_writer = 200;
  std::vector<pid_t> writers;
  for (const char* contributor : {"alice", "bob"}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Each child starts from the fixture's copy, so both begin far behind what the ledger will
      // hold.
      WorkManifest manifest = manifest_;
      for (int i = 0; i < per_writer; ++i) {
        // _exit skips the child's copy of the test framework, so only its exit status reports
        // failure.
        if (!checkpoint_ops::append_locked(paths_, manifest, contributor, key_, draft())) ::_exit(1);
      }
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    writers.push_back(pid);
  }
  for (const pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Both writers must exit normally with status 0, which means every one of their appends
    // succeeded.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::string text = ledger_text();
  const auto lines = tallowmere_test::lines_of(text);
  // 400 lines, one per append, shows that no two entries were joined and none was lost.
  ASSERT_EQ(lines.size(), 2u * per_writer);
  // The file ends with a line feed, so the last write was complete.
  EXPECT_EQ(text.back(), '\n');
  std::vector<LedgerEntry> entries;
  for (const auto& line : lines) {
    auto entry = tallowmere_core::model::read_entry_line(line);
    ASSERT_TRUE(entry) << entry.error().to_string() << " in " << line;
    entries.push_back(*entry);
  }
  expect_sound_chain(entries);
  // Exactly 200 entries carry "alice", so the other 200 are the second writer's.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.contributor_id == "alice"; }),
            per_writer);
  std::set<std::string> ids;
  for (const auto& entry : entries) ids.insert(entry.entry_id);
  EXPECT_EQ(ids.size(), entries.size());
  // Timestamps rise strictly across both writers, because each new one is at least the last
  // entry's plus 1 ms.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_LT(timestamp::parse_rfc3339(entries[i - 1].timestamp_local)->instant,
              timestamp::parse_rfc3339(entries[i].timestamp_local)->instant);
  }

  auto manifest = tallowmere_core::json::read_document<WorkManifest>(read_file(paths_.manifest_file));
  ASSERT_TRUE(manifest);
  // Whichever writer finished last, the manifest names 400 entries and the ledger's last hash.
  EXPECT_EQ(manifest->current_sequence, 2u * per_writer);
  EXPECT_EQ(manifest->current_head_hash, entries.back().entry_hash);
}

// A writer killed at random moments: whatever it had reported as appended survives, the ledger
// always reads (at most a torn last line, which is cut off as the watcher's repair does), no two
// entries ever share a line, and the manifest is always whole.
TEST_F(AppendTest, KilledWriterNeverCostsAReturnedAppendOrTheLedgersShape) {
  // Seeded from the device, so each run kills at different moments.
  std::mt19937 random(std::random_device{}());
  // Delays of 0 to 8000 microseconds, so kills land at any step of an append.
  std::uniform_int_distribution<int> delay_us(0, 8000);
  std::set<std::string> reported;
  int torn_repairs = 0;

  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // The child reports each returned append through this pipe; a hash sent here counts as a
    // promise the ledger must keep.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      WorkManifest manifest = manifest_;
      for (;;) {
        // Appends without end until killed; the manifest copy carries over between iterations, as
        // in a long-running watcher.
        auto entry = checkpoint_ops::append_locked(paths_, manifest, "alice", key_, draft());
        if (!entry) ::_exit(1);
        const std::string line = entry->entry_hash + "\n";  // shorter than PIPE_BUF: one atomic write
        if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
      }
    }
    ASSERT_GT(pid, 0);
    ::close(report[1]);
    ::fcntl(report[0], F_SETFL, O_NONBLOCK);

    // Let the writer get going (at least one append returned), then kill it at a random moment.
    std::string received;
    const auto drain = [&] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    };
    // Waits until at least one hash has arrived, so every round kills a writer that has already
    // appended.
    ASSERT_TRUE(wait_until([&] {
      drain();
      return received.find('\n') != std::string::npos;
    }));
    // Converts the microseconds to nanoseconds for nanosleep; for example, 2500 becomes 2,500,000
    // ns.
    const timespec pause{0, delay_us(random) * 1000L};
    ::nanosleep(&pause, nullptr);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that exited on its own failed an append or a report, which the status code tells.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << WEXITSTATUS(status);
    ::fcntl(report[0], F_SETFL, 0);
    drain();
    ::close(report[0]);
    // Reports accumulate across rounds, so an entry lost in any later round is caught too.
    for (const auto& hash : tallowmere_test::lines_of(received)) reported.insert(hash);

    auto ledger = tallowmere_core::ledger::read_ledger(paths_.ledger_file);
    ASSERT_TRUE(ledger) << ledger.error().message();
    // A torn tail is cut back to just after the last line feed, so the next round's writer starts
    // from whole lines.
    if (ledger->trailing_incomplete) {
      ++torn_repairs;
      const std::string text = ledger_text();
      ::truncate(paths_.ledger_file.c_str(), static_cast<off_t>(text.rfind('\n') + 1));
    }
    std::set<std::string> present;
    for (const auto& entry : ledger->entries) present.insert(entry.entry_hash);
    // Checked against the entries read before the cut; a torn tail is never one that was reported,
    // because the report follows the synced append.
    for (const auto& hash : reported) EXPECT_TRUE(present.count(hash)) << "lost returned append " << hash;
    expect_sound_chain(ledger->entries);
    for (const auto& line : tallowmere_test::lines_of(ledger_text())) {
      // Skips empty lines, since lines_of may yield one after the final line feed.
      if (line.empty()) continue;
      EXPECT_TRUE(tallowmere_core::model::read_entry_line(line)) << line;
    }
    auto manifest = tallowmere_core::json::read_document<WorkManifest>(read_file(paths_.manifest_file));
    EXPECT_TRUE(manifest) << manifest.error().to_string();
    // Stops at the first failing round so later rounds do not bury its cause.
    if (::testing::Test::HasFailure()) break;
  }
  // Records how often a torn tail was seen, since the random kill times make this count vary
  // between runs.
  RecordProperty("torn_repairs", torn_repairs);
}

// With no previous entry, or an earlier or unparseable one, the result is now; otherwise it is the
// previous entry plus 1 ms, in the previous entry's own offset.
TEST(NextLocalTimestamp, OneMillisecondAfterAPreviousThatIsNotEarlierThanNow) {
  // 12:00:00.5 at +05:30 is 06:30:00.5 UTC; the cases below are set around that instant.
  const timestamp::Timestamp now = *timestamp::parse_rfc3339("2026-06-01T12:00:00.5+05:30");
  struct Case {
    std::optional<std::string> previous;
    std::string expected;
  };
  // Now formats with milliseconds, as ".500".
  const std::string now_text = "2026-06-01T12:00:00.500+05:30";
  // The cases cover: Z turned into +00:00; a lowercase t or z and a space separator accepted;
  // nanosecond digits kept (.123456789 becomes .124456789); a rollover into the year 3000 printed
  // without a fraction; and a date alone, a trailing space, an offset without a colon and an empty
  // string all treated as unparseable.
  const Case cases[] = {
      {std::nullopt, now_text},
      {"2999-12-09T10:00:00+01:00", "2999-12-09T10:00:00.001+01:00"},
      {"2026-12-09T10:00:00Z", "2026-12-09T10:00:00.001+00:00"},
      {"2999-12-09t10:00:00z", "2999-12-09T10:00:00.001+00:00"},
      {"2999-12-09 10:00:00-03:00", "2999-12-09T10:00:00.001-03:00"},
      {"2999-06-30T23:59:59.123456789+02:00", "2999-06-30T23:59:59.124456789+02:00"},
      {"2999-06-30T23:59:59.000001+02:00", "2999-06-30T23:59:59.001001+02:00"},
      {"2999-12-31T23:59:59.999-00:30", "3000-01-01T00:00:00-00:30"},
      // The same instant as now, in another offset: not earlier, so 1 ms on in that offset.
      {"2026-06-01T06:30:00.5Z", "2026-06-01T06:30:00.501+00:00"},
      {"2026-06-01T06:30:00.499999999Z", now_text},
      {"2001-01-01T00:00:00+00:00", now_text},
      {"2026-12-09", now_text},
      {"2999-12-09T10:00:00+01:00 ", now_text},
      {"2999-12-09T10:00:00+0100", now_text},
      {"", now_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previous.value_or("(no previous entry)"));
    // Converted to a string_view optional, which is the type next_local_timestamp takes.
    std::optional<std::string_view> previous;
    if (c.previous) previous = *c.previous;
    EXPECT_EQ(timestamp::format_rfc3339(checkpoint_ops::next_local_timestamp(previous, now)), c.expected);
  }
}

// A local time zone for as long as the value lives; the old one is back in force afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone) {
    env_.emplace("TZ", zone);
    ::tzset();
  }
  ~ScopedZone() {
    // Resetting the ScopedEnv puts back the previous TZ; tzset then rereads it.
    env_.reset();
    ::tzset();
  }
  // Copying is deleted, because two copies would each restore the environment.
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// Through the whole append, with a fixed local zone of +05:30.
TEST_F(AppendTest, TimestampFollowsTheLastEntryOrTheLocalClock) {
  // POSIX TZ offsets count west as positive, so "TMT-05:30" is 5 h 30 min east of UTC, the 330
  // minutes checked below.
  const ScopedZone zone("TMT-05:30");
  struct Case {
    std::string previous;
    std::optional<std::string> expected;  // none: the current local time
  };
  // Future entries in any offset are followed by 1 ms in that offset; past or unparseable ones
  // give the local clock at +05:30.
  const Case cases[] = {
      {"2999-12-09T10:00:00+01:00", "2999-12-09T10:00:00.001+01:00"},
      {"2999-12-09T10:00:00Z", "2999-12-09T10:00:00.001+00:00"},
      {"2001-01-01T00:00:00+00:00", std::nullopt},
      {"2026-12-09", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previous);
    // A single foreign entry at position 0 whose timestamp is the case's text; the 'c' hash only
    // marks it.
    write_file(paths_.ledger_file, line_of(foreign_entry(0, c.previous, std::string(64, 'c'))) + "\n");
    // The local clock is read before and after, to bound the time the append used.
    const auto before = timestamp::now_local().instant;
    auto entry = append();
    const auto after = timestamp::now_local().instant;
    ASSERT_TRUE(entry) << entry.error().one_line();
    if (c.expected) {
      EXPECT_EQ(entry->timestamp_local, *c.expected);
    } else {
      const auto stamp = timestamp::parse_rfc3339(entry->timestamp_local);
      ASSERT_TRUE(stamp) << entry->timestamp_local;
      EXPECT_EQ(stamp->offset, std::chrono::minutes(330)) << entry->timestamp_local;
      EXPECT_LE(before, stamp->instant);
      EXPECT_LE(stamp->instant, after);
    }
  }
}

// The manifest as the companion tool writes it, with the given head and sequence.
std::string manifest_with(const std::optional<std::string>& head, std::uint64_t sequence) {
  return fmt::format(R"({{"schema_version":"1","work_id":"w1","title":null,"created_at":"2026-01-01T00:00:00+01:00",)"
                     R"("contributors":[],"current_head_hash":{},"current_sequence":{}}})",
                     head ? "\"" + *head + "\"" : "null", sequence);
}

// A manifest whose head and sequence describe the ledger's first entries is set right; any other
// is the only trace of entries gone from the ledger and stays as it is, said on one ERROR line.
struct HeadCase {
  const char* name;
  std::optional<std::string> head;  // "h0".."h2" stand for the hashes of the three entries
  std::uint64_t sequence;
  bool follows;
};

// Head "hK" at sequence K+1 matches the ledger's first K+1 entries, and so do no head at 0. A head
// that is missing, or another head at any sequence, is not a match.
const HeadCase head_cases[] = {
    {"an empty manifest", std::nullopt, 0, true},
    {"one entry behind", "h1", 2, true},
    {"two entries behind", "h0", 1, true},
    {"up to date", "h2", 3, true},
    {"the last entry cut off", "h3", 4, false},
    {"a sequence past the ledger with its last head", "h2", 5, false},
    {"another head at a sequence the ledger has", std::string(64, 'f'), 2, false},
    {"no head for entries", std::nullopt, 2, false},
    {"a head for no entry", "h0", 0, false},
};

// Adds to AppendTest a ledger of three foreign entries at positions 0 to 2, with known hashes.
class ManifestHeadTest : public AppendTest {
 protected:
  // Three entries of another writer; their hashes stand for "h0" to "h3".
  ManifestHeadTest() {
    std::string text;
    // Each entry's hash is built by hash(i), so the tests can name it.
    for (std::uint64_t i = 0; i < 3; ++i) text += line_of(foreign_entry(i, "2001-01-01T00:00:00+00:00", hash(i))) + "\n";
    write_file(paths_.ledger_file, text);
  }
  // Sixty-three 'a' characters followed by the index digit give a 64-character hash; for example,
  // i = 2 ends in "a2".
  static std::string hash(std::uint64_t i) { return std::string(63, 'a') + std::to_string(i); }
  static std::optional<std::string> real(const std::optional<std::string>& head) {
    // Only a two-character name 'h' plus a digit is mapped to a hash; anything else, including a
    // 64-character hash, passes through unchanged.
    if (!head || head->size() != 2 || (*head)[0] != 'h') return head;
    return hash(static_cast<std::uint64_t>((*head)[1] - '0'));
  }
  // The one ERROR line expected when the manifest cannot be matched to the ledger: the manifest's
  // count and head, then the ledger's count and last hash.
  std::string error_line(const HeadCase& c, std::uint64_t count, const std::string& last) const {
    return fmt::format(
        "ERROR: the manifest of {} (work id w1) records {} entries with head {}, but its ledger holds {} entries with "
        "head {}: entries recorded before are missing from the ledger. The manifest is left as it is and saves are "
        "still recorded; the companion tool's `tallowmere verify` checks the history",
        paths_.root.string(), c.sequence, real(c.head).value_or("none"), count, last);
  }
};

TEST_F(ManifestHeadTest, TheAppendSetsRightOnlyAManifestBehindItsLedger) {
  for (const HeadCase& c : head_cases) {
    SCOPED_TRACE(c.name);
    const std::string ledger_before = ledger_text();
    const std::string manifest_before = manifest_with(real(c.head), c.sequence);
    write_file(paths_.manifest_file, manifest_before);
    WorkManifest manifest = *tallowmere_core::json::read_document<WorkManifest>(manifest_before);
    console::Capture console;

    // The manifest copy is parsed from the same text written to disk, so the copy and the file
    // agree before the append.
    auto entry = append(manifest);
    ASSERT_TRUE(entry) << entry.error().one_line();
    // The save is recorded either way, where the ledger says.
    EXPECT_EQ(entry->causal_position, 3u);
    EXPECT_EQ(entry->parent_entry_hashes, std::vector<std::string>{hash(2)});
    EXPECT_EQ(ledger_text(), ledger_before + line_of(*entry) + "\n");
    if (c.follows) {
      // A manifest that matched the ledger moves to the new head at sequence 4, with nothing
      // printed.
      EXPECT_EQ(read_file(paths_.manifest_file), manifest_with(entry->entry_hash, 4));
      EXPECT_EQ(manifest.current_sequence, 4u);
      EXPECT_EQ(console.err_lines(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(read_file(paths_.manifest_file), manifest_before);
      EXPECT_EQ(manifest.current_sequence, c.sequence);
      EXPECT_EQ(manifest.current_head_hash, real(c.head));
      // A manifest that did not match keeps both its values on disk and in the copy, and the error
      // counts 4 entries, including the one just appended.
      EXPECT_EQ(console.err_lines(), std::vector<std::string>{error_line(c, 4, entry->entry_hash)});
    }
    // Restores the three-entry ledger so that each case starts alike.
    write_file(paths_.ledger_file, ledger_before);
  }
}

TEST_F(ManifestHeadTest, WatchingStartsBySettingRightOnlyAManifestBehindItsLedger) {
  for (const HeadCase& c : head_cases) {
    SCOPED_TRACE(c.name);
    const std::string ledger_before = ledger_text();
    const std::string manifest_before = manifest_with(real(c.head), c.sequence);
    write_file(paths_.manifest_file, manifest_before);
    WorkManifest manifest = *tallowmere_core::json::read_document<WorkManifest>(manifest_before);
    console::Capture console;

    // Checks the manifest against the ledger without appending, as happens when watching starts.
    auto settled = checkpoint_ops::settle_manifest_head(paths_, manifest);
    ASSERT_TRUE(settled) << settled.error().one_line();
    EXPECT_EQ(ledger_text(), ledger_before);
    if (c.follows) {
      // A manifest that matched is brought to the ledger's current head, hash(2), at sequence 3.
      EXPECT_EQ(read_file(paths_.manifest_file), manifest_with(hash(2), 3));
      EXPECT_EQ(manifest.current_sequence, 3u);
      EXPECT_EQ(manifest.current_head_hash, hash(2));
      EXPECT_EQ(console.err_lines(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(read_file(paths_.manifest_file), manifest_before);
      EXPECT_EQ(manifest.current_sequence, c.sequence);
      // Here the ledger holds 3 entries, since nothing was appended.
      EXPECT_EQ(console.err_lines(), std::vector<std::string>{error_line(c, 3, hash(2))});
    }
  }
}

// A malformed line anywhere still fails the append, though the reread keeps no entries.
TEST_F(ManifestHeadTest, AMalformedLineInTheMiddleStillFailsTheAppend) {
  const auto lines = tallowmere_test::lines_of(ledger_text());
  // The middle line is valid JSON but lacks required fields, so it is malformed rather than a torn
  // tail.
  const std::string broken = lines[0] + "\n" + R"({"entry_id":"x"})" + "\n" + lines[2] + "\n";
  write_file(paths_.ledger_file, broken);
  const std::string manifest_before = read_file(paths_.manifest_file);
  const std::string l = paths_.ledger_file.string();
  auto entry = append();
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().one_line(), "failed to read " + l + ": failed to parse JSON at " + l +
                                          " line 2: missing field `contributor_id` at line 1 column 16");
  // settle_manifest_head fails with the same error chain, and neither call writes anything.
  auto settled = checkpoint_ops::settle_manifest_head(paths_, manifest_);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().one_line(), entry.error().one_line());
  EXPECT_EQ(ledger_text(), broken);
  EXPECT_EQ(read_file(paths_.manifest_file), manifest_before);
}

// A manifest the strict reader refuses blocks the next start's load as well; the warning says so
// instead of promising a repair.
TEST_F(AppendTest, AManifestThatNoLongerReadsIsLeftAloneAndTheWarningSaysWhatFollows) {
  std::string twice(manifest_on_disk);
  // A second work_id inserted before the closing brace; the manifest's strict reader refuses
  // duplicate fields.
  twice.insert(twice.size() - 1, R"(,"work_id":"w2")");
  write_file(paths_.manifest_file, twice);
  console::Capture console;
  auto entry = append();
  ASSERT_TRUE(entry) << entry.error().one_line();
  // The unreadable manifest is not overwritten, though the entry was recorded.
  EXPECT_EQ(read_file(paths_.manifest_file), twice);
  const std::string m = paths_.manifest_file.string();
  EXPECT_EQ(console.err_lines(),
            std::vector<std::string>{
                "WARNING: checkpoint recorded in " + paths_.ledger_file.string() + ", but failed to update " + m +
                ": it no longer reads as a manifest, so it was left as it is (the project "
                "cannot be loaded at the next start until the manifest reads again): failed to parse manifest at " +
                m + ": duplicate field `work_id` at line 1 column " +
                std::to_string(twice.find(R"(,"work_id":"w2")") + 10)});
}

// The check that the central root is still the one locked is asked before the ledger lock is
// taken and again while it is held, right before the ledger is read; a refusal either time writes
// nothing.
TEST_F(AppendTest, ARefusedCentralRootCheckWritesNothing) {
  const std::string previous = line_of(foreign_entry(0, "2001-01-01T00:00:00+00:00", std::string(64, 'b'))) + "\n";
  write_file(paths_.ledger_file, previous);
  const fs::path lock_file = tallowmere_core::LedgerLock::lock_file_for(paths_.ledger_file);
  struct Case {
    const char* name;
    // 1 refuses the first ask, which comes before the lock; 2 refuses the second, which comes
    // under the lock.
    int refused_at;  // which ask of each call refuses
    bool told;
  };
  const Case cases[] = {
      {"before the lock, not yet told", 1, false},
      {"before the lock, already told", 1, true},
      {"under the lock, not yet told", 2, false},
      {"under the lock, already told", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    std::vector<bool> lock_held;
    // Records, on each ask, whether the ledger lock is held at that moment, judged by whether a
    // rival fails to take it.
    paths_.central_root_check = [&]() -> Status {
      lock_held.push_back(!RivalLock(lock_file).locked());
      // Parity picks the ask: with refused_at 1, odd asks refuse; with 2, even asks do. This is
      // why asked is reset before the second call.
      if (++asked % 2 != c.refused_at % 2) return {};
      ErrorChain refusal = ErrorChain("another service holds it").context("the central root moved");
      // told() marks the refusal as already reported to the user, which the caller can read back
      // with was_told().
      return std::unexpected(c.told ? std::move(refusal).told() : std::move(refusal));
    };
    console::Capture console;
    auto entry = append();
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().one_line(), "the central root moved: another service holds it");
    EXPECT_EQ(entry.error().was_told(), c.told);
    // Reset so that settle_manifest_head's asks are counted from 1 again.
    asked = 0;
    auto settled = checkpoint_ops::settle_manifest_head(paths_, manifest_);
    // A refusal already told is no failure of the start; another is.
    EXPECT_EQ(settled.has_value(), c.told);
    // Refusing at the first ask stops each call before the lock, giving one false per call.
    // Refusing at the second gives false, then true, for each call.
    const std::vector<bool> expected = c.refused_at == 1 ? std::vector<bool>{false, false}
                                                         : std::vector<bool>{false, true, false, true};
    EXPECT_EQ(lock_held, expected);
    EXPECT_EQ(ledger_text(), previous);
    EXPECT_EQ(read_file(paths_.manifest_file), manifest_on_disk);
    // The code prints nothing itself; reporting a refusal is left to whoever returned it.
    EXPECT_EQ(console.err_lines(), std::vector<std::string>{});
  }
  // A check that lets it pass changes nothing of the append.
  paths_.central_root_check = [] { return Status(); };
  auto entry = append();
  ASSERT_TRUE(entry) << entry.error().one_line();
  EXPECT_EQ(ledger_text(), previous + line_of(*entry) + "\n");
}

// Gives the saved file's path relative to the project folder, after both are resolved. When the
// file lies outside the folder, or the folder cannot be resolved, gives the file path as passed.
TEST(LocalPathFor, GivesThePathInsideTheProjectFolderOrTheFileAsPassed) {
  TempDir temp;
  // Canonical, so any symlink in the temporary path does not affect the comparisons.
  const fs::path base = fs::canonical(temp.path());
  write_file(base / "Song" / "mix.rpp", "x");
  write_file(base / "Song" / "sub" / "a.rpp", "x");
  // A name containing a byte that is not valid UTF-8, to check how it is turned into text.
  write_file(base / "Song" / "bad\xff.rpp", "x");
  write_file(base / "Song2" / "x.rpp", "x");
  // "link" resolves to "Song", so a path through either name must give the same relative path.
  fs::create_directory_symlink(base / "Song", base / "link");

  struct Case {
    fs::path folder;
    fs::path file;
    std::optional<std::string> expected;  // none: the file path exactly as passed
  };
  // The cases cover: paths through the link; "." and ".." resolved; a file not yet saved; the
  // folder itself giving an empty string; a sibling folder, an escape through "..", a missing
  // folder and a relative path all given back as passed; and the invalid byte coming back as
  // U+FFFD's UTF-8 bytes.
  const Case cases[] = {
      {base / "Song", base / "Song" / "mix.rpp", "mix.rpp"},
      {base / "Song", base / "Song" / "sub" / "a.rpp", "sub/a.rpp"},
      {base / "link", base / "link" / "mix.rpp", "mix.rpp"},
      {base / "Song", base / "link" / "sub" / "a.rpp", "sub/a.rpp"},
      {base / "link/", base / "Song" / "." / "sub" / ".." / "mix.rpp", "mix.rpp"},
      {base / "Song", base / "Song" / "not-yet-saved.rpp", "not-yet-saved.rpp"},
      {base / "Song", base / "Song" / "bad\xff.rpp", "bad\xEF\xBF\xBD.rpp"},
      {base / "Song", base / "Song", ""},
      {base / "Song", base / "Song2" / "x.rpp", std::nullopt},
      {base / "Song", base / "link" / ".." / "Song2" / "x.rpp", std::nullopt},
      {base / "Gone", base / "Song" / "mix.rpp", std::nullopt},
      {base / "Song", "relative/elsewhere.rpp", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string() + " | " + c.file.string());
    // Where the expected value is the path as passed, it goes through the same lossy UTF-8
    // conversion as the result.
    const std::string expected = c.expected ? *c.expected : tallowmere_core::text::lossy_utf8(c.file.native());
    EXPECT_EQ(checkpoint_ops::local_path_for(c.folder, c.file), expected);
  }
}

}  // namespace
}  // namespace tallowmere_cli

// The signing key as the running service meets it: a key whose public key is not the one the
// manifest records (replaced by hand, restored from another machine) is reported once when the
// watch starts and still signs every save, a key file that is not plain Base64 stops its
// watcher with the decoder's description of the first bad byte, and every key item that is
// there but cannot be used is named with its reason before the search goes on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base64.h"
#include "daemon_world.h"
#include "key_store.h"
#include "ledger.h"
#include "run_process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using tallowmere_test::ChildProcess;
using tallowmere_test::DaemonWorld;
using tallowmere_test::WorldContributor;

// Where a contributor's credential store item lives under the world's data home. The warnings name
// this file next to "tallowmere-core/<id>".
std::string key_file(const DaemonWorld& world, const std::string& contributor) {
  return (world.data_home / "tallowmere-keychain" / "tallowmere-core" / contributor).string();
}

// Four projects, one contributor each: alice's key matches, bob's was replaced, carol's recorded
// key is garbled, and dave's item ends in a line feed. Only alice produces no line on standard
// error.
TEST(SigningKey, OneTheManifestCannotVerifyIsReportedAndStillSigns) {
  DaemonWorld world;
  const WorldContributor alice{"alice", 1};
  const WorldContributor bob{"bob", 2};
  const WorldContributor carol{"carol", 3};
  const WorldContributor dave{"dave", 4};
  world.add_project({.work_id = "w-match", .folder = "Match", .title = "Match", .contributors = {alice}});
  world.add_project({.work_id = "w-replaced", .folder = "Replaced", .title = "Replaced", .contributors = {bob}});
  world.add_project({.work_id = "w-garbled", .folder = "Garbled", .title = "Garbled", .contributors = {carol}});
  world.add_project({.work_id = "w-line-feed", .folder = "LineFeed", .title = "LineFeed", .contributors = {dave}});
  world.store_key(alice);
  // bob's key replaced by another one: the manifest still records the public key of seed 2.
  world.store_key({"bob", 9});
  world.store_key(carol);
  {
    // The first occurrence of carol's recorded key becomes text that is not Base64. If that key is
    // not found, find returns npos and replace throws std::out_of_range, which fails the test.
    const fs::path manifest = world.manifest_file("w-garbled");
    std::string text = tallowmere_test::read_file(manifest);
    const std::string recorded = tallowmere_core::base64::encode(tallowmere_test::public_key_of(carol.seed));
    text.replace(text.find(recorded), recorded.size(), "not a key");
    tallowmere_test::write_file(manifest, text);
  }
  // What `echo` and `base64` write: the key's text and a line feed.
  tallowmere_test::store_key_item(world.data_home, dave.id, tallowmere_test::key_item_text(dave.seed) + "\n");

  ChildProcess daemon(world.daemon());
  ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(daemon, "Press Ctrl-C to stop.", 3))
      << daemon.stdout_so_far() << daemon.stderr_so_far();
  // No save goes to w-line-feed, since that watcher stops at start; its missing ledger is checked
  // at the end.
  for (const char* work_id : {"w-match", "w-replaced", "w-garbled"})
    world.save(work_id, "Song.rpp", "<REAPER_PROJECT\n>\n");
  ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(daemon, "[", 3))
      << daemon.stdout_so_far() << daemon.stderr_so_far();
  // SIGINT is the clean stop, and the daemon must exit 0 after it.
  daemon.send_signal(SIGINT);
  const auto result = daemon.wait();
  ASSERT_EQ(result.exit_code, 0) << result.describe();

  const std::string ending = "; entries signed with it will not verify with the manifest's key";
  // Compared as a set because the order of these lines is not fixed; the size check below catches
  // duplicates. Dave gets both a warning and an error. The key is 44 characters at offsets 0 to
  // 43, so the line feed sits at offset 44.
  const std::set<std::string> expected{
      fmt::format("WARNING: {} (w-replaced): the signing key of contributor bob, from credential store item "
                  "tallowmere-core/bob ({}), does not match the public key that the manifest records for this "
                  "contributor{}",
                  world.project_folder("w-replaced").string(), key_file(world, "bob"), ending),
      fmt::format("WARNING: {} (w-garbled): the signing key of contributor carol, from credential store item "
                  "tallowmere-core/carol ({}), cannot be checked, since the manifest's public key for this "
                  "contributor is not standard Base64 of 32 bytes{}",
                  world.project_folder("w-garbled").string(), key_file(world, "carol"), ending),
      fmt::format("WARNING: {} (w-line-feed): the key of contributor dave cannot be used: credential store item "
                  "tallowmere-core/dave ({}) holds 45 bytes, the last a line feed, where a private key is 44 "
                  "characters: its 32 bytes in standard Base64, with nothing after them",
                  world.project_folder("w-line-feed").string(), key_file(world, "dave")),
      fmt::format("ERROR: watcher for {} (w-line-feed) stopped: invalid base64 in private key: invalid symbol 0x0a at "
                  "offset 44",
                  world.project_folder("w-line-feed").string()),
  };
  const auto lines = tallowmere_test::lines_of(result.stderr_text);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected) << result.stderr_text;
  EXPECT_EQ(lines.size(), expected.size()) << "each once: " << result.stderr_text;

  // Every save is recorded; the replaced key's entry verifies with that key only.
  EXPECT_TRUE(world.ledger_is_sound("w-match"));
  // Which key signed a project's entry, and which one the manifest records.
  struct Signed {
    const char* work_id;
    unsigned char signer;    // the seed of the key that signed
    unsigned char recorded;  // the seed of the key that the manifest records
  };
  // Bob's entry verifies with seed 9 and must fail with seed 2. Carol's garbled manifest does not
  // change her signing key, so seed 3 both signs and verifies.
  for (const Signed& project : {Signed{"w-replaced", 9, bob.seed}, Signed{"w-garbled", carol.seed, carol.seed}}) {
    SCOPED_TRACE(project.work_id);
    const auto ledger = tallowmere_core::ledger::read_ledger(world.ledger_file(project.work_id));
    ASSERT_TRUE(ledger.has_value());
    ASSERT_EQ(ledger->entries.size(), 1u);
    const auto& entry = ledger->entries[0];
    EXPECT_TRUE(tallowmere_test::signature_verifies(entry, tallowmere_test::public_key_of(project.signer)));
    // The negative check applies only where signer and recorded key differ; for carol they are the
    // same seed.
    if (project.signer != project.recorded) {
      EXPECT_FALSE(tallowmere_test::signature_verifies(entry, tallowmere_test::public_key_of(project.recorded)));
    }
  }
  EXPECT_FALSE(fs::exists(world.ledger_file("w-line-feed")));
}

// A key item of each kind that the search cannot use. `reason` follows "the key of contributor
// <id> cannot be used: " with {item} for the item's file and {location} for the item as the
// mismatched-key warning names it.
struct RefusedItemCase {
  const char* contributor;  // also the project's work id, with "w-" in front
  // Creates the item in its refused form at the given path.
  std::function<void(const fs::path& item)> store;
  const char* reason;
  const char* error_start;  // after "stopped: "
};

// The error prefix for the cases whose item is skipped outright. Each such project has one
// contributor, so nothing else can sign.
const std::string no_key_error =
    "no signing key found in OS secure storage for any of this project's 1 recorded contributor(s).";

// Each refused kind gets its own project and contributor. A last project shows that a refused item
// after a usable one is still warned about while the usable key signs.
TEST(SigningKey, EveryItemThatIsThereButRefusedIsNamedWithItsReason) {
  // A valid item for seed 5, which several cases reuse with a bad mode or cut short.
  const std::string key_text = tallowmere_test::key_item_text(5);
  const std::vector<RefusedItemCase> cases{
      {"open-to-others", [&](const fs::path& item) { tallowmere_test::write_file_with_mode(item, key_text, 0644); },
       "credential store item {item} is accessible by group or others (mode 0644); only its owner may have access "
       "(such as mode 0600)",
       no_key_error.c_str()},
      {"open-to-group", [&](const fs::path& item) { tallowmere_test::write_file_with_mode(item, key_text, 0640); },
       "credential store item {item} is accessible by group or others (mode 0640); only its owner may have access "
       "(such as mode 0600)",
       no_key_error.c_str()},
      {"folder", [](const fs::path& item) { fs::create_directories(item); },
       "credential store item {item} is not a regular file", no_key_error.c_str()},
      {"too-large",
       [](const fs::path& item) { tallowmere_test::write_file_with_mode(item, std::string((1 << 20) + 1, 'A')); },
       "credential store item {item} holds more than 1048576 bytes", no_key_error.c_str()},
      {"cut-short", [&](const fs::path& item) { tallowmere_test::write_file_with_mode(item, key_text.substr(0, 43)); },
       "{location} holds 43 bytes, where a private key is 44 characters: its 32 bytes in standard Base64, with "
       "nothing after them",
       "invalid base64 in private key: "},
      {"thirty-one-bytes",
       [](const fs::path& item) {
         // 31 bytes encode to 44 characters with padding (11 groups of 4), so the item passes the
         // 44-character check and fails only on its decoded length.
         tallowmere_test::write_file_with_mode(item,
                                               tallowmere_core::base64::encode(std::vector<unsigned char>(31, 7)));
       },
       "{location} does not hold a private key in standard Base64: it decodes to 31 bytes, not 32",
       "invalid Ed25519 key material in private key: expected 32 bytes, got 31"},
  };

  DaemonWorld world;
  const auto item_of = [&](const std::string& contributor) {
    return world.data_home / "tallowmere-keychain" / "tallowmere-core" / contributor;
  };
  std::set<std::string> expected_warnings;
  std::map<std::string, std::string> expected_error_starts;
  // One project per case; the placeholders are filled to build the warning and the error prefix
  // that this project must produce.
  for (const auto& c : cases) {
    const std::string work_id = std::string("w-") + c.contributor;
    world.add_project({.work_id = work_id, .folder = work_id, .title = work_id, .contributors = {{c.contributor, 5}}});
    c.store(item_of(c.contributor));
    std::string reason = c.reason;
    for (const auto& [placeholder, value] :
         {std::pair<std::string, std::string>{"{item}", item_of(c.contributor).string()},
          {"{location}", fmt::format("credential store item tallowmere-core/{} ({})", c.contributor,
                                     item_of(c.contributor).string())}}) {
      // Only the first occurrence is replaced; each reason holds at most one of each placeholder.
      if (const auto at = reason.find(placeholder); at != std::string::npos) reason.replace(at, placeholder.size(), value);
    }
    const std::string project = fmt::format("{} ({})", world.project_folder(work_id).string(), work_id);
    expected_warnings.insert(
        fmt::format("WARNING: {}: the key of contributor {} cannot be used: {}", project, c.contributor, reason));
    // Keyed by the full prefix up to "stopped: ", so each project's error can be matched, then
    // removed once seen.
    expected_error_starts[fmt::format("ERROR: watcher for {} stopped: ", project)] = c.error_start;
  }
  // A refused item does not end the search: the contributor before it signs.
  world.add_project({.work_id = "w-fallback", .folder = "Fallback", .title = "Fallback",
                     .contributors = {{"steady", 6}, {"careless", 7}}});
  world.store_key({"steady", 6});
  // Mode 0604 gives others read access, so careless is refused even though steady comes first and
  // signs.
  world.store_key({"careless", 7}, 0604);
  expected_warnings.insert(fmt::format(
      "WARNING: {} (w-fallback): the key of contributor careless cannot be used: credential store item {} is "
      "accessible by group or others (mode 0604); only its owner may have access (such as mode 0600)",
      world.project_folder("w-fallback").string(), item_of("careless").string()));

  ChildProcess daemon(world.daemon());
  ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(daemon, "Press Ctrl-C to stop.", 1))
      << daemon.stdout_so_far() << daemon.stderr_so_far();
  world.save("w-fallback", "Song.rpp", "<REAPER_PROJECT\n>\n");
  ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(daemon, "[", 1))
      << daemon.stdout_so_far() << daemon.stderr_so_far();
  // Waits up to 30 seconds for one ERROR line per case (six in all) before SIGINT, so no watcher's
  // error is missed.
  ASSERT_TRUE(daemon.wait_for_output(
      [&](const std::string&, const std::string& err) {
        return tallowmere_test::count_lines_starting(err, "ERROR: ") >= cases.size();
      },
      std::chrono::seconds(30)))
      << daemon.stderr_so_far();
  daemon.send_signal(SIGINT);
  const auto result = daemon.wait();
  ASSERT_EQ(result.exit_code, 0) << result.describe();

  std::set<std::string> warnings;
  std::size_t warning_lines = 0;
  // Any line that is neither a warning nor an expected error ends the test.
  for (const auto& line : tallowmere_test::lines_of(result.stderr_text)) {
    if (line.starts_with("WARNING: ")) {
      warnings.insert(line);
      ++warning_lines;
      continue;
    }
    const auto expected = std::find_if(expected_error_starts.begin(), expected_error_starts.end(),
                                       [&](const auto& error) { return line.starts_with(error.first); });
    ASSERT_NE(expected, expected_error_starts.end()) << "unexpected line: " << line;
    // Only the start of the error text after the prefix is fixed, since the decoder's full wording
    // follows it.
    EXPECT_TRUE(line.substr(expected->first.size()).starts_with(expected->second)) << line;
    // Erasing the match makes a second error for the same project count as unexpected.
    expected_error_starts.erase(expected);
  }
  EXPECT_EQ(warnings, expected_warnings) << result.stderr_text;
  EXPECT_EQ(warning_lines, expected_warnings.size()) << "each once: " << result.stderr_text;
  EXPECT_TRUE(expected_error_starts.empty()) << result.stderr_text;
  // The fallback save must still be recorded and signed, by steady's key.
  EXPECT_TRUE(world.ledger_is_sound("w-fallback"));
}

}  // namespace

/*
 * Tests find_signing_key, which searches a manifest's contributors for a private key in the
 * file-based credential store, and mismatched_key_warning, which compares a found key with the
 * public key the manifest records. Each case builds a fresh store with ProjectOnDisk and a
 * manifest listing only contributor ids. It captures the console to see which items were warned
 * about as unusable and in what order. Keys come from key_text(n) and are checked against
 * public_key(n), so a contributor named by letter maps to a numeric seed.
 */
#include "cmd_watch_signing_identity.h"

#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "text.h"
#include "watch_project_fixture.h"

namespace tallowmere_cli::cmd_watch {
namespace {

using namespace watch_testing;

// The cases show the search runs from the last contributor to the first, because "every item
// refused" warns B before A. An item refused for its mode is warned about and skipped, so the
// search moves to an earlier contributor. Key text that is present but bad in length or Base64
// ends the search with an error, without falling back to an earlier good key.
TEST(SigningKeySearchTest, LastContributorWithAKeyItemSigns) {
  struct Item {
    std::string contributor;
    std::string text;
    mode_t mode = 0600;
  };
  struct Case {
    const char* name;
    std::vector<std::string> contributors;
    std::vector<Item> items;
    // An unset signer means the search must fail with an error starting with the error text.
    std::optional<std::string> signer;  // else the error
    std::string error;
    std::vector<std::string> warned{};  // the contributors whose item is reported as unusable, in search order
  };
  // The braces are filled with the contributor count. fmt::runtime is needed because the format is
  // a runtime string, not a literal checked at compile time.
  const std::string no_key =
      "no signing key found in OS secure storage for any of this project's {} recorded contributor(s). This usually "
      "means this project was initialized on a different device or user account, or the key was deleted without "
      "running `tallowmere de-init`. If the key is unrecoverable, see `tallowmere recover-identity`.";
  // Base64 of 31 and of 33 bytes, one short and one long of the 32 bytes the error text expects
  // for Ed25519 key material.
  const std::string bytes31 = tallowmere_core::base64::encode(std::vector<unsigned char>(31, 7));
  const std::string bytes33 = tallowmere_core::base64::encode(std::vector<unsigned char>(33, 7));
  const std::vector<Case> cases{
      {"last with a key signs", {"A", "B", "C"}, {{"A", key_text(1)}, {"C", key_text(3)}}, "C", ""},
      {"none stored", {"A", "B", "C"}, {}, std::nullopt, fmt::format(fmt::runtime(no_key), 3)},
      {"no contributors", {}, {}, std::nullopt, fmt::format(fmt::runtime(no_key), 0)},
      {"short key is not exchanged for an earlier good one",
       {"A", "B", "C"},
       {{"A", key_text(1)}, {"C", bytes31}},
       std::nullopt,
       "invalid Ed25519 key material in private key: expected 32 bytes, got 31",
       {"C"}},
      {"long key", {"A"}, {{"A", bytes33}}, std::nullopt,
       "invalid Ed25519 key material in private key: expected 32 bytes, got 33", {"A"}},
      {"world-readable item is not used",
       {"A", "B", "C"},
       {{"A", key_text(1)}, {"C", key_text(3), 0644}},
       "A",
       "",
       {"C"}},
      {"group-writable item is not used", {"A", "B"}, {{"A", key_text(1)}, {"B", key_text(2), 0620}}, "A", "", {"B"}},
      {"every item refused", {"A", "B"}, {{"A", key_text(1), 0640}, {"B", key_text(2), 0604}}, std::nullopt,
       fmt::format(fmt::runtime(no_key), 2), {"B", "A"}},
      {"key text with a line break is not Base64",
       {"A"},
       {{"A", key_text(1) + "\n"}},
       std::nullopt,
       "invalid base64 in private key: ",
       {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Items from one case must not be seen by the next, since the search would pick them up.
    ProjectOnDisk disk;  // a fresh credential store per case
    tallowmere_core::WorkManifest manifest;
    for (const auto& id : c.contributors) {
      tallowmere_core::Contributor contributor;
      contributor.contributor_id = id;
      manifest.contributors.push_back(contributor);
    }
    // Each item is stored with its own mode, 0600 unless the case says otherwise.
    for (const auto& item : c.items) disk.store_key_text(item.contributor, item.text, item.mode);

    console::Capture console;
    auto identity = find_signing_key(manifest, disk.load().paths);
    std::vector<std::string> warned;
    for (const std::string& line : console.err_lines()) {
      // Every standard error line must be such a warning. The single character after the prefix is
      // taken as the contributor id, which works only because the ids here are one letter.
      const std::string start = fmt::format("WARNING: {} (w1): the key of contributor ", disk.root.string());
      ASSERT_TRUE(line.starts_with(start)) << line;
      warned.push_back(line.substr(start.size(), 1));
      // The warning must name the full path of the item it refused.
      const fs::path item = disk.data_home / "tallowmere-keychain" / "tallowmere-core" / warned.back();
      EXPECT_NE(line.find(" cannot be used: "), std::string::npos) << line;
      EXPECT_NE(line.find(item.string()), std::string::npos) << "names the item: " << line;
    }
    EXPECT_EQ(warned, c.warned);
    EXPECT_TRUE(console.out_lines().empty());
    if (c.signer) {
      ASSERT_TRUE(identity.has_value()) << identity.error().one_line();
      EXPECT_EQ(identity->contributor.contributor_id, *c.signer);
      // Maps the signer letter to its seed, so 'A' gives 1 and 'C' gives 3, matching the
      // key_text(n) the case stored for it.
      const unsigned char seed = static_cast<unsigned char>(c.signer->front() - 'A' + 1);
      EXPECT_EQ(identity->key.public_key(), public_key(seed));
    } else {
      ASSERT_FALSE(identity.has_value());
      EXPECT_TRUE(identity.error().one_line().starts_with(c.error)) << identity.error().one_line();
      // An error ending in ": " is followed by detail from the Base64 decoder, so only its prefix
      // is checked. Any other error must match whole.
      if (!c.error.ends_with(": ")) {
        EXPECT_EQ(identity.error().one_line(), c.error);
      }
    }
  }
}

TEST(SigningKeySearchTest, KeyThatTheManifestsPublicKeyCannotVerifyIsReported) {
  // store_key(c.contributor, 1) below stores the private key of seed 1, so a manifest recording
  // this Base64 public key matches it.
  const std::string signer_key = tallowmere_core::base64::encode(public_key(1));
  struct Case {
    const char* name;
    std::string contributor;
    std::string recorded_public_key;
    std::optional<std::string> problem;  // none: no warning
  };
  const std::string mismatch = "does not match the public key that the manifest records for this contributor";
  // Covers every case whose recorded key does not decode to 32 bytes: not Base64, a trailing line
  // feed, 31 bytes and empty.
  const std::string unreadable =
      "cannot be checked, since the manifest's public key for this contributor is not standard Base64 of 32 bytes";
  const std::vector<Case> cases{
      {"the recorded key", "alice", signer_key, std::nullopt},
      {"another contributor's key", "alice", tallowmere_core::base64::encode(public_key(2)), mismatch},
      {"not Base64", "alice", "pk", unreadable},
      {"the recorded key with a line feed", "alice", signer_key + "\n", unreadable},
      {"Base64 of 31 bytes", "alice", tallowmere_core::base64::encode(std::vector<unsigned char>(31, 7)), unreadable},
      {"empty", "alice", "", unreadable},
      {"a line feed in the contributor id stays escaped", "al\nice", "pk", unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectOnDisk disk;
    // Every case stores the same seed-1 key, so only the recorded public key and the contributor
    // id vary.
    disk.store_key(c.contributor, 1);
    tallowmere_core::WorkManifest manifest;
    tallowmere_core::Contributor contributor;
    contributor.contributor_id = c.contributor;
    contributor.public_key = c.recorded_public_key;
    manifest.contributors.push_back(contributor);
    auto identity = find_signing_key(manifest, disk.load().paths);
    // The search succeeds whatever the recorded public key is; the comparison happens only in
    // mismatched_key_warning.
    ASSERT_TRUE(identity.has_value()) << identity.error().one_line();

    const auto warning = mismatched_key_warning(*identity, disk.load().paths);
    if (!c.problem) {
      EXPECT_EQ(warning, std::nullopt);
      continue;
    }
    ASSERT_TRUE(warning.has_value());
    const fs::path item = disk.data_home / "tallowmere-keychain" / "tallowmere-core" / c.contributor;
    // The contributor id appears twice, as the contributor and as the item name, and is escaped by
    // text::escape_control both times. The item path is shown through text::display.
    EXPECT_EQ(*warning, fmt::format("WARNING: {} (w1): the signing key of contributor {}, from credential store item "
                                    "tallowmere-core/{} ({}), {}; entries signed with it will not verify with the "
                                    "manifest's key",
                                    disk.root.string(), tallowmere_core::text::escape_control(c.contributor),
                                    tallowmere_core::text::escape_control(c.contributor),
                                    tallowmere_core::text::display(item), *c.problem));
    // Even the contributor id holding a line feed must leave the warning on one line.
    EXPECT_EQ(warning->find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace tallowmere_cli::cmd_watch

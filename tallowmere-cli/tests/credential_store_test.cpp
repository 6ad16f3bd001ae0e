/*
 * Tests the file-backed credential store. find_generic_password reads the item at the data home
 * under tallowmere-keychain/<service>/<account> and returns its bytes as a SecretString, or a
 * LookupError carrying a failure kind and a message. The data home is XDG_DATA_HOME, or
 * HOME/.local/share when that is unset or empty. The fixture points both variables into a
 * temporary folder through ScopedEnvironment members. The cases cover exact byte round trips and
 * the choice of data home. They also cover refusal of missing, non-regular, oversized or group- or
 * other-accessible items and of names that could leave their folder. Last come SecretString's
 * copying, moving, truncating and wiping.
 */
#include "platform/credential_store.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "key_store.h"
#include "linux_process.h"
#include "test_support.h"

namespace tallowmere_cli::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The service name most tests store under; it is also the folder name expected in paths.
constexpr std::string_view service = "tallowmere-core";

using ScopedEnvironment = tallowmere_test::ScopedEnv;

class CredentialStoreTest : public ::testing::Test {
 protected:
  fs::path data_home() const { return temp_ / "data"; }
  fs::path home() const { return temp_ / "home"; }
  // Builds the expected item path independently of the code under test, so the tests check the
  // on-disk layout instead of reusing it.
  static fs::path store_under(const fs::path& data_home, std::string_view service_name, std::string_view account) {
    return data_home / "tallowmere-keychain" / service_name / account;
  }
  fs::path item(std::string_view account) const { return store_under(data_home(), service, account); }

  // Stores an item the way a test or set-up script does: the bytes, then the mode, set explicitly
  // so the process umask plays no part.
  static void store_at(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
    tallowmere_test::write_file_with_mode(path, bytes, mode);
  }
  void store(std::string_view account, std::string_view bytes, mode_t mode = 0600) const {
    store_at(item(account), bytes, mode);
  }

  // The assertion comes first, so the error is never read from a result that holds a password. The
  // failure kind and a part of the message are then checked separately.
  static void expect_failure(const std::expected<SecretString, LookupError>& result, LookupFailure failure,
                             std::string_view message_part) {
    ASSERT_FALSE(result.has_value()) << "found " << result->view();
    EXPECT_EQ(result.error().failure, failure) << result.error().message;
    EXPECT_NE(result.error().message.find(message_part), std::string::npos)
        << result.error().message << "\ndoes not contain: " << message_part;
  }

  // Declared before the environment members, which call data_home() and home() and so need temp_
  // already built.
  tallowmere_test::TempDir temp_;
  ScopedEnvironment xdg_{"XDG_DATA_HOME", data_home().string()};
  ScopedEnvironment home_{"HOME", home().string()};
};

// ---- round trips ----

TEST_F(CredentialStoreTest, FindsAStoredItem) {
  store("alice", "3q2+7w==");
  auto password = find_generic_password(service, "alice");
  ASSERT_TRUE(password.has_value()) << password.error().message;
  EXPECT_EQ(password->view(), "3q2+7w==");
}

TEST_F(CredentialStoreTest, ReturnsTheBytesExactlyWithoutTrimming) {
  // Whitespace at both ends, CR and LF, an embedded NUL and bytes that are not UTF-8. The s suffix
  // keeps the NUL and everything after it in the string.
  const std::string bytes = " key with spaces\t\r\n\n\0inner NUL \xff\xfe not UTF-8\n"s;
  store("alice", bytes);
  auto password = find_generic_password(service, "alice");
  ASSERT_TRUE(password.has_value()) << password.error().message;
  EXPECT_EQ(password->view(), bytes);
}

TEST_F(CredentialStoreTest, AnEmptyItemIsAnEmptyPassword) {
  store("alice", "");
  auto password = find_generic_password(service, "alice");
  ASSERT_TRUE(password.has_value()) << password.error().message;
  EXPECT_TRUE(password->empty());
}

TEST_F(CredentialStoreTest, ReadsALargeItemWhole) {
  std::string bytes;
  // Over 300000 bytes of comma-separated counting numbers, so a dropped or repeated chunk changes
  // the content.
  for (int i = 0; bytes.size() < 300'000; ++i) bytes += std::to_string(i) + ',';
  store("alice", bytes);
  auto password = find_generic_password(service, "alice");
  ASSERT_TRUE(password.has_value()) << password.error().message;
  EXPECT_EQ(password->view(), bytes);
}

TEST_F(CredentialStoreTest, ReadsAnItemWhoseSizeIsNotKnownInAdvance) {
  // /proc/self/environ is a regular file of mode 0400 that reports a size of 0, so the whole of it
  // arrives only by reading past the size that fstat gave. Folders on the way may be symbolic
  // links; only the item itself may not.
  fs::create_directories(data_home() / "tallowmere-keychain");
  const fs::path this_process = tallowmere_test::linux_process::this_process();
  // The "proc" service folder is a symbolic link to this process's /proc folder, so the account
  // "environ" is that process's environment file.
  fs::create_directory_symlink(this_process, data_home() / "tallowmere-keychain" / "proc");
  const std::string environment = tallowmere_test::read_file(this_process / "environ");
  // More than one byte is needed, so that a read stopping at the reported size of 0 would visibly
  // fall short.
  ASSERT_GT(environment.size(), 1u);
  auto password = find_generic_password("proc", "environ");
  ASSERT_TRUE(password.has_value()) << password.error().message;
  EXPECT_EQ(password->view(), environment);
}

TEST_F(CredentialStoreTest, ItemsAreKeptApartByServiceAndAccount) {
  store("alice", "alice's key");
  store("bob", "bob's key");
  // The same account under another service folder, to show that the service is part of the lookup.
  store_at(store_under(data_home(), "other-service", "alice"), "other service's key");
  EXPECT_EQ(find_generic_password(service, "alice")->view(), "alice's key");
  EXPECT_EQ(find_generic_password(service, "bob")->view(), "bob's key");
  EXPECT_EQ(find_generic_password("other-service", "alice")->view(), "other service's key");
}

TEST_F(CredentialStoreTest, AccountNamesMayHoldDotsAndOtherCharacters) {
  // Leading and trailing dots, only dots, a space, non-ASCII letters and a dash are all valid.
  // Each account stores its own name as content, so a lookup reaching the wrong item fails.
  for (std::string_view account : {".alice", "alice.", "...", "a b", "ünïcode", "7d9f-42"}) {
    store(account, account);
    auto password = find_generic_password(service, account);
    ASSERT_TRUE(password.has_value()) << account << ": " << password.error().message;
    EXPECT_EQ(password->view(), account);
  }
}

TEST_F(CredentialStoreTest, PathNamesTheItemUnderTheDataHome) {
  auto path = generic_password_path(service, "alice");
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, data_home() / "tallowmere-keychain" / "tallowmere-core" / "alice");
}

// ---- the data home ----

TEST_F(CredentialStoreTest, EmptyXdgDataHomeFallsBackToHomeLocalShare) {
  // With XDG_DATA_HOME empty, items exist under both roots. The HOME one is returned and its path
  // reported, so empty counts the same as unset.
  ScopedEnvironment empty_xdg("XDG_DATA_HOME", "");
  store("alice", "the XDG key");
  store_at(store_under(home() / ".local" / "share", service, "alice"), "the HOME key");
  EXPECT_EQ(*generic_password_path(service, "alice"), home() / ".local/share/tallowmere-keychain/tallowmere-core/alice");
  auto password = find_generic_password(service, "alice");
  ASSERT_TRUE(password.has_value()) << password.error().message;
  EXPECT_EQ(password->view(), "the HOME key");
}

TEST_F(CredentialStoreTest, UnsetXdgDataHomeFallsBackToHomeLocalShare) {
  // std::nullopt unsets the variable rather than setting it empty.
  ScopedEnvironment no_xdg("XDG_DATA_HOME", std::nullopt);
  store_at(store_under(home() / ".local" / "share", service, "alice"), "the HOME key");
  auto password = find_generic_password(service, "alice");
  ASSERT_TRUE(password.has_value()) << password.error().message;
  EXPECT_EQ(password->view(), "the HOME key");
}

TEST_F(CredentialStoreTest, XdgDataHomeWinsOverHome) {
  store("alice", "the XDG key");
  store_at(store_under(home() / ".local" / "share", service, "alice"), "the HOME key");
  EXPECT_EQ(find_generic_password(service, "alice")->view(), "the XDG key");
}

// Both unset, then both empty, give the same NoDataHome failure. Path lookup fails as well.
TEST_F(CredentialStoreTest, NeitherXdgDataHomeNorHomeFails) {
  ScopedEnvironment no_xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnvironment no_home("HOME", std::nullopt);
  expect_failure(find_generic_password(service, "alice"), LookupFailure::NoDataHome, "neither XDG_DATA_HOME nor HOME");
  ScopedEnvironment empty_xdg("XDG_DATA_HOME", "");
  ScopedEnvironment empty_home("HOME", "");
  expect_failure(find_generic_password(service, "alice"), LookupFailure::NoDataHome, "neither XDG_DATA_HOME nor HOME");
  EXPECT_FALSE(generic_password_path(service, "alice").has_value());
}

// ---- items that are not there or not plain files ----

TEST_F(CredentialStoreTest, MissingItemIsNotFound) {
  // Another account's item exists, so the store itself is present. The message must name the full
  // expected path.
  store("bob", "bob's key");
  expect_failure(find_generic_password(service, "alice"), LookupFailure::NotFound, item("alice").string());
}

TEST_F(CredentialStoreTest, MissingStoreIsNotFound) {
  // Nothing exists under the data home at all, yet the result is NotFound and not some other
  // failure.
  expect_failure(find_generic_password(service, "alice"), LookupFailure::NotFound,
                 "no credential store item for service \"tallowmere-core\" and account \"alice\"");
}

TEST_F(CredentialStoreTest, FileWhereTheServiceFolderBelongsIsNotFound) {
  // A plain file where the service folder belongs is treated as a missing item.
  tallowmere_test::write_file(data_home() / "tallowmere-keychain" / service, "not a folder");
  expect_failure(find_generic_password(service, "alice"), LookupFailure::NotFound, "alice");
}

TEST_F(CredentialStoreTest, FolderAtTheItemPathIsRefused) {
  // The folder is set to 0700, so the permission rule would accept it and only the file-type check
  // can refuse it.
  fs::create_directories(item("alice"));
  ::chmod(item("alice").c_str(), 0700);
  expect_failure(find_generic_password(service, "alice"), LookupFailure::NotRegularFile, "is not a regular file");
}

TEST_F(CredentialStoreTest, SymbolicLinkAtTheItemPathIsNotFollowed) {
  store("target", "the linked key");
  // The link points at a valid 0600 item, yet the lookup refuses it, naming it as a symbolic link.
  fs::create_symlink(item("target"), item("alice"));
  expect_failure(find_generic_password(service, "alice"), LookupFailure::NotRegularFile, "symbolic link");
}

TEST_F(CredentialStoreTest, FifoAtTheItemPathIsRefusedWithoutBlocking) {
  fs::create_directories(item("alice").parent_path());
  ASSERT_EQ(::mkfifo(item("alice").c_str(), 0600), 0);
  // Opening a FIFO for reading would wait for a writer; the lookup must come back at once.
  expect_failure(find_generic_password(service, "alice"), LookupFailure::NotRegularFile, "is not a regular file");
}

TEST_F(CredentialStoreTest, ItemLargerThanTheLimitIsRefused) {
  // The limit is 1048576 bytes according to the message. One byte over is refused, while exactly
  // the limit is read whole.
  store("alice", std::string(max_generic_password_size + 1, 'k'));
  expect_failure(find_generic_password(service, "alice"), LookupFailure::TooLarge, "holds more than 1048576 bytes");
  store("bob", std::string(max_generic_password_size, 'k'));
  auto password = find_generic_password(service, "bob");
  ASSERT_TRUE(password.has_value()) << password.error().message;
  EXPECT_EQ(password->size(), max_generic_password_size);
}

// ---- permissions ----

struct ModeCase {
  mode_t mode;
  bool accepted;
};

class CredentialStoreModeTest : public CredentialStoreTest, public ::testing::WithParamInterface<ModeCase> {};

// Any read, write or execute bit for group or others refuses the item, whatever the owner bits
// are. Modes with owner bits only are accepted.
TEST_P(CredentialStoreModeTest, OnlyTheOwnerMayHaveAccess) {
  const auto [mode, accepted] = GetParam();
  store("alice", "the key", mode);
  auto password = find_generic_password(service, "alice");
  if (accepted) {
    ASSERT_TRUE(password.has_value()) << password.error().message;
    EXPECT_EQ(password->view(), "the key");
  } else {
    char shown[8];
    // Four-digit octal as the message shows it, so 0644 becomes "0644" and 0600 becomes "0600".
    std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
    expect_failure(password, LookupFailure::InsecurePermissions,
                   "is accessible by group or others (mode " + std::string(shown) + ")");
  }
}

// Accepted modes come first, then one case for each group and other bit on its own, then fully
// open modes. The generator names tests such as Mode0644Refused.
INSTANTIATE_TEST_SUITE_P(Modes, CredentialStoreModeTest,
                         ::testing::Values(ModeCase{0600, true}, ModeCase{0400, true}, ModeCase{0700, true},
                                           ModeCase{0200, true}, ModeCase{0644, false}, ModeCase{0660, false},
                                           ModeCase{0640, false}, ModeCase{0604, false}, ModeCase{0620, false},
                                           ModeCase{0602, false}, ModeCase{0610, false}, ModeCase{0601, false},
                                           ModeCase{0666, false}, ModeCase{0777, false}),
                         [](const auto& info) {
                           char octal[8];
                           std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(info.param.mode));
                           return std::string("Mode") + octal + (info.param.accepted ? "Accepted" : "Refused");
                         });

// ---- names ----

struct NameCase {
  const char* label;
  std::string name;
};

class CredentialStoreNameTest : public CredentialStoreTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CredentialStoreNameTest, InvalidAccountNameIsRefused) {
  // An item that a name escaping its folder could reach, so that a refusal is not just "missing".
  store_at(data_home() / "tallowmere-keychain" / "alice", "escaped", 0600);
  store_at(data_home() / "tallowmere-keychain" / service / "a" / "b", "nested", 0600);
  expect_failure(find_generic_password(service, GetParam().name), LookupFailure::InvalidName,
                 "invalid credential store account name");
}

TEST_P(CredentialStoreNameTest, InvalidServiceNameIsRefused) {
  expect_failure(find_generic_password(GetParam().name, "alice"), LookupFailure::InvalidName,
                 "invalid credential store service name");
  EXPECT_FALSE(generic_password_path(GetParam().name, "alice").has_value());
}

// The Nul case needs the s suffix, or the name would end at the NUL and become "ali".
INSTANTIATE_TEST_SUITE_P(Names, CredentialStoreNameTest,
                         ::testing::Values(NameCase{"Empty", ""}, NameCase{"Dot", "."}, NameCase{"DotDot", ".."},
                                           NameCase{"Slash", "a/b"}, NameCase{"OnlySlash", "/"},
                                           NameCase{"LeadingSlash", "/alice"}, NameCase{"TrailingSlash", "alice/"},
                                           NameCase{"UpAndOver", "../alice"}, NameCase{"Nul", "ali\0ce"s}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(CredentialStoreTest, InvalidNameMessageShowsTheNameEscaped) {
  auto result = find_generic_password(service, "a/b");
  ASSERT_FALSE(result.has_value());
  // The whole message is fixed: the refused name in quotes, then the rule for valid names.
  EXPECT_EQ(result.error().message,
            "invalid credential store account name \"a/b\": it must not be empty, \".\" or \"..\", nor hold \"/\" or NUL");
}

// ---- SecretString ----

TEST(SecretStringTest, HoldsACopyOfItsBytes) {
  std::string source = "private key text";
  SecretString secret(source);
  // Overwriting the source in place leaves the secret unchanged, so the secret holds its own copy.
  source.assign(source.size(), 'x');
  EXPECT_EQ(secret.view(), "private key text");
  EXPECT_EQ(secret.size(), 16u);
  EXPECT_FALSE(secret.empty());
}

TEST(SecretStringTest, MovingHandsTheBufferOverAndLeavesTheSourceEmpty) {
  SecretString source("key");
  // The buffer address is kept so the move can be shown to hand the same buffer over instead of
  // copying.
  const char* buffer = source.data();
  SecretString moved(std::move(source));
  EXPECT_EQ(moved.data(), buffer) << "the bytes were copied instead of handed over";
  EXPECT_EQ(moved.view(), "key");
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the documented state

  SecretString assigned("old bytes");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.view(), "key");
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SecretStringTest, TruncateWipesTheBytesItCutsOff) {
  SecretString secret("keep+drop");
  // Cutting "keep+drop" to 4 keeps "keep" and zeroes the 5 dropped bytes, which stay in the owned
  // buffer.
  secret.truncate(4);
  EXPECT_EQ(secret.view(), "keep");
  // The buffer is still owned, so the cut-off bytes can be looked at: they must be zero now.
  EXPECT_EQ(std::string_view(secret.data() + 4, 5), std::string_view("\0\0\0\0\0", 5));
  // A length beyond the current size leaves the contents as they are.
  secret.truncate(10);
  EXPECT_EQ(secret.view(), "keep");
}

TEST(SecretStringTest, ZeroedAndWipe) {
  // zeroed(3) yields three NUL bytes in a buffer that can be written through data().
  SecretString secret = SecretString::zeroed(3);
  EXPECT_EQ(secret.view(), std::string_view("\0\0\0", 3));
  std::memcpy(secret.data(), "abc", 3);
  EXPECT_EQ(secret.view(), "abc");
  secret.wipe();
  EXPECT_TRUE(secret.empty());
  // Both a zero-length zeroed secret and a default-constructed one are empty.
  EXPECT_TRUE(SecretString::zeroed(0).empty());
  EXPECT_TRUE(SecretString().view().empty());
}

}  // namespace
}  // namespace tallowmere_cli::platform

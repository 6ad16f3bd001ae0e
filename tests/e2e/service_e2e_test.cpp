// `tallowmere-daemon install` and `uninstall` through the real executable, with HOME in a
// temporary folder and fake `launchctl` and `id` programs first on PATH. The fakes record every
// call and answer as each test tells them through the environment.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "run_process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using tallowmere_test::ProcessResult;

// The launchd label as the fake launchctl records it in service targets. The plist body, the plist
// file name and the expected messages spell the label out literally, so changing it means changing
// those strings as well.
constexpr const char* kLabel = "com.tallowmerelabs.daemon";

// Records "launchctl [arg] [arg] ..." per call; answers each subcommand with the exit status in
// FAKE_<SUBCOMMAND>_STATUS and the standard error in FAKE_<SUBCOMMAND>_STDERR (backslash
// escapes interpreted). It also chatters on standard output, which must not matter.
// Shell built-ins only, so that it works with nothing else on PATH.
constexpr const char* kFakeLaunchctl = R"(#!/bin/sh
line=launchctl
for a in "$@"; do line="$line [$a]"; done
printf '%s\n' "$line" >> "$FAKE_CALLS"
case "$1" in
  bootout) status=${FAKE_BOOTOUT_STATUS:-0}; message=$FAKE_BOOTOUT_STDERR ;;
  bootstrap) status=${FAKE_BOOTSTRAP_STATUS:-0}; message=$FAKE_BOOTSTRAP_STDERR ;;
  enable) status=${FAKE_ENABLE_STATUS:-0}; message=$FAKE_ENABLE_STDERR ;;
  *) status=64; message="unexpected subcommand $1" ;;
esac
printf 'launchctl chatter on stdout\n'
printf '%b' "$message" >&2
exit "$status"
)";

// Prints FAKE_ID_STDOUT (default: a user id padded with white space, which must be trimmed).
constexpr const char* kFakeId = R"(#!/bin/sh
if [ "$*" != "-u" ]; then printf 'fake id: unexpected arguments %s\n' "$*" >&2; exit 99; fi
printf '%b' "${FAKE_ID_STDOUT-  501 \n}"
printf '%b' "$FAKE_ID_STDERR" >&2
exit "${FAKE_ID_STATUS:-0}"
)";

// Builds, byte for byte, the property list that install must write; the tests compare it with
// EXPECT_EQ, so indentation and line feeds count. `executable` and `log` are spliced in unchanged.
// Callers therefore pass text that is already escaped when a path holds & or <, as the ampersand
// test does.
std::string expected_plist(const std::string& executable, const std::string& log) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "    <key>Label</key>\n"
         "    <string>com.tallowmerelabs.daemon</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "        <string>" + executable + "</string>\n"
         "    </array>\n"
         "    <key>RunAtLoad</key>\n"
         "    <true/>\n"
         "    <key>KeepAlive</key>\n"
         "    <dict>\n"
         "        <key>SuccessfulExit</key>\n"
         "        <false/>\n"
         "    </dict>\n"
         "    <key>StandardOutPath</key>\n"
         "    <string>" + log + "</string>\n"
         "    <key>StandardErrorPath</key>\n"
         "    <string>" + log + "</string>\n"
         "</dict>\n"
         "</plist>\n";
}

// Mode 0755 lets the daemon find and exec the fake through PATH. The group and others bits also
// matter in the root test, where the child runs as another uid that must still execute the fakes.
void write_program(const fs::path& path, const char* script) {
  tallowmere_test::write_file(path, script);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Each test gets a fresh temporary folder holding a home, a bin folder with both fakes, and an
// empty record file. Several tests run the daemon more than once in the same folder, so state
// carries over between those runs.
class Service : public ::testing::Test {
 protected:
  // dir_ is used here before the body runs, which works only because it is declared before home_,
  // bin_ and calls_file_. executable_ is canonical so that it can be compared with the path the
  // daemon writes into ProgramArguments.
  Service() : home_(dir_ / "home"), bin_(dir_ / "bin"), calls_file_(dir_ / "calls") {
    fs::create_directories(home_);
    write_program(bin_ / "launchctl", kFakeLaunchctl);
    write_program(bin_ / "id", kFakeId);
    // An empty record file makes calls() return nothing until the first launchctl call, and gives
    // the fake a file to append to.
    tallowmere_test::write_file(calls_file_, "");
    executable_ = fs::canonical(TALLOWMERE_DAEMON_EXE).string();
  }

  // Both paths are computed from home_ at each call, so tests that reassign home_ before running
  // get paths under the new home.
  fs::path plist() const { return home_ / "Library" / "LaunchAgents" / "com.tallowmerelabs.daemon.plist"; }
  fs::path log() const { return home_ / "Library" / "Logs" / "tallowmere-daemon.log"; }

  // HOME, PATH (the fakes, then the system) and the fakes' record file, overridden or extended
  // by `env`; a key mapped to nullopt is left out.
  ProcessResult run(const std::string& subcommand,
                    const std::map<std::string, std::optional<std::string>>& env = {},
                    std::function<void()> in_child = {}) const {
    // PATH puts bin_ first so that the fakes shadow any system launchctl or id. A test that sets
    // PATH to bin_ alone removes the system fallback, and that is how absent programs are
    // simulated.
    std::map<std::string, std::string> child_env{
        {"HOME", home_.string()},
        {"PATH", bin_.string() + ":/usr/bin:/bin"},
        {"FAKE_CALLS", calls_file_.string()},
    };
    // A nullopt value erases the key, while an empty string sets it to empty. The root test relies
    // on both to tell an unset HOME from an empty one.
    for (const auto& [key, value] : env) {
      if (value) {
        child_env[key] = *value;
      } else {
        child_env.erase(key);
      }
    }
    // The timeout bounds a daemon that hangs. in_child runs in the child before exec, which is
    // where tests drop privileges or lower the file size limit.
    return tallowmere_test::run_process({.argv = {executable_, subcommand},
                                         .env = child_env,
                                         .timeout = std::chrono::seconds(30),
                                         .in_child = std::move(in_child)});
  }

  // One line per fake launchctl call, in call order. The fake appends, so a test that runs more
  // than once either empties the file first or expects the concatenation.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(tallowmere_test::read_file(calls_file_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The three calls install must make, in order: bootout of the labelled service, bootstrap of the
  // gui domain with the plist path, then enable. For example, uid "501" yields "launchctl
  // [bootout] [gui/501/com.tallowmerelabs.daemon]". The brackets enclose each argument, so an
  // empty argument shows as "[]".
  std::vector<std::string> install_calls(const std::string& uid, const std::string& plist_argument) const {
    return {"launchctl [bootout] [gui/" + uid + "/" + kLabel + "]",
            "launchctl [bootstrap] [gui/" + uid + "] [" + plist_argument + "]",
            "launchctl [enable] [gui/" + uid + "/" + kLabel + "]"};
  }

  std::string installed_lines() const {
    return "Installed and started com.tallowmerelabs.daemon (" + plist().string() + ").\nLogs: " + log().string() +
           "\n";
  }

  // Keep dir_ first: members are initialized in declaration order, and the constructor's
  // initializers read it.
  tallowmere_test::TempDir dir_;
  fs::path home_, bin_, calls_file_;
  std::string executable_;
};

// The default fake id prints "  501 \n", so the expected gui/501 domain holds only if install
// trims the output.
TEST_F(Service, InstallWritesTheAgentAndLoadsItInTheUsersDomain) {
  const auto result = run("install");
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.stdout_text, installed_lines());
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(tallowmere_test::read_file(plist()), expected_plist(executable_, log().string()));
  EXPECT_EQ(calls(), install_calls("501", plist().string()));
  // launchd creates the log when it starts the agent; install only makes its folder.
  EXPECT_TRUE(fs::is_directory(log().parent_path()));
  EXPECT_FALSE(fs::exists(log()));
}

// One install environment, together with the NOTE line it must print.
struct MovedPlacesCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  const char* note;  // the NOTE line, or nullptr for none
};

// launchd starts the agent with an environment of its own, so a central root or credential store
// moved by the installing shell is not the agent's; install says so once. Only settings that the
// service itself would take count.
const MovedPlacesCase kMovedPlacesCases[] = {
    {"central root moved", {{"TALLOWMERE_HOME", "/srv/history"}},
     "NOTE: the agent does not get TALLOWMERE_HOME=/srv/history as set here: launchd starts it with the default "
     "central root ~/.tallowmere and the default credential store."},
    {"credential store moved", {{"XDG_DATA_HOME", "/srv/data"}},
     "NOTE: the agent does not get XDG_DATA_HOME=/srv/data as set here: launchd starts it with the default central "
     "root ~/.tallowmere and the default credential store."},
    {"both moved, a control character in one", {{"TALLOWMERE_HOME", "/srv/a\nb"}, {"XDG_DATA_HOME", "/srv/data"}},
     "NOTE: the agent does not get TALLOWMERE_HOME=/srv/a\\nb and XDG_DATA_HOME=/srv/data as set here: launchd "
     "starts it with the default central root ~/.tallowmere and the default credential store."},
    {"an empty XDG_DATA_HOME moves nothing", {{"XDG_DATA_HOME", ""}}, nullptr},
    {"a TALLOWMERE_HOME that is not UTF-8 is ignored", {{"TALLOWMERE_HOME", "/srv/\xff"}}, nullptr},
};

// Every case runs install in the same home, so all cases after the first also rewrite an existing
// list. The record file is neither reset nor checked inside the loop.
TEST_F(Service, InstallNotesSettingsOfTheCentralRootAndKeyStoreThatTheAgentWillNotHave) {
  for (const auto& c : kMovedPlacesCases) {
    SCOPED_TRACE(c.name);
    const auto result = run("install", c.env);
    ASSERT_EQ(result.exit_code, 0) << result.describe();
    // The note, when there is one, comes before the two "Installed" lines.
    EXPECT_EQ(result.stdout_text, (c.note ? std::string(c.note) + "\n" : "") + installed_lines());
    EXPECT_EQ(result.stderr_text, "");
    EXPECT_EQ(tallowmere_test::read_file(plist()), expected_plist(executable_, log().string()));
  }
  // Where launchctl then refuses (or, on this system, is absent) the list still stands as written,
  // and the note is still owed.
  const auto refused = run("install", {{"TALLOWMERE_HOME", "/srv/history"}, {"FAKE_BOOTSTRAP_STATUS", "5"}});
  // A refused bootstrap leaves exit status 1 and drops the "Installed" lines, but the note has
  // already been printed.
  EXPECT_EQ(refused.exit_code, 1) << refused.describe();
  // Case 0 is the TALLOWMERE_HOME=/srv/history one, which matches the setting passed above.
  EXPECT_EQ(refused.stdout_text, std::string(kMovedPlacesCases[0].note) + "\n");
}

// The list is overwritten with junk between the runs, which proves that the second install
// rewrites it rather than keeping the existing file.
TEST_F(Service, InstallTwiceRewritesTheListAndReloadsTheAgent) {
  const auto first = run("install");
  ASSERT_EQ(first.exit_code, 0) << first.describe();
  tallowmere_test::write_file(plist(), "stale");
  const auto second = run("install", {{"FAKE_BOOTOUT_STATUS", "0"}});
  ASSERT_EQ(second.exit_code, 0) << second.describe();
  EXPECT_EQ(second.stdout_text, first.stdout_text);
  EXPECT_EQ(tallowmere_test::read_file(plist()), expected_plist(executable_, log().string()));
  // The record file is not reset, so six lines are expected: the three install calls twice.
  auto expected = install_calls("501", plist().string());
  // The copy is needed because passing insert iterators into the same vector it modifies is
  // undefined behaviour.
  const auto again = expected;
  expected.insert(expected.end(), again.begin(), again.end());
  EXPECT_EQ(calls(), expected);
}

// A bootout failing with status 3 and a message still leaves exit status 0 and an empty standard
// error, so launchd's message is not relayed. Bootstrap and enable still follow.
TEST_F(Service, InstallIgnoresAFailedBootout) {
  const auto result = run("install", {{"FAKE_BOOTOUT_STATUS", "3"},
                                      {"FAKE_BOOTOUT_STDERR", "Boot-out failed: 3: No such process\n"}});
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.stdout_text, installed_lines());
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(calls(), install_calls("501", plist().string()));
}

// The expected error has the form "Error: launchctl bootstrap gui/<uid> <plist> failed:
// <message>". Here the message loses its two leading spaces and both trailing line feeds, and one
// line feed then ends the line.
TEST_F(Service, RefusedBootstrapFailsWithLaunchdsTrimmedMessageAndKeepsTheList) {
  const auto result = run("install", {{"FAKE_BOOTSTRAP_STATUS", "5"},
                                      {"FAKE_BOOTSTRAP_STDERR", "  Bootstrap failed: 5: Input/output error\n\n"}});
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text, "Error: launchctl bootstrap gui/501 " + plist().string() +
                                    " failed: Bootstrap failed: 5: Input/output error\n");
  EXPECT_EQ(tallowmere_test::read_file(plist()), expected_plist(executable_, log().string()));
  auto expected = install_calls("501", plist().string());
  expected.pop_back();  // no enable after a failed bootstrap
  EXPECT_EQ(calls(), expected);
}

// A refused enable also exits 1. All three calls were made, and the list stays written.
TEST_F(Service, RefusedEnableFails) {
  const auto result = run("install", {{"FAKE_ENABLE_STATUS", "1"}, {"FAKE_ENABLE_STDERR", "no\n"}});
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text, "Error: launchctl enable gui/501/com.tallowmerelabs.daemon failed: no\n");
  EXPECT_EQ(calls(), install_calls("501", plist().string()));
}

TEST_F(Service, LaunchdsMessageIsDecodedLossilyAndTrimmedOfUnicodeWhiteSpace) {
  // An ideographic space in front, an invalid byte inside, a no-break space at the end.
  const auto result = run("install", {{"FAKE_BOOTSTRAP_STATUS", "1"},
                                      {"FAKE_BOOTSTRAP_STDERR", "\xe3\x80\x80" "bad \xff byte\n\xc2\xa0"}});
  // Surrounding white space, including the line feed near the end, is trimmed. The invalid byte
  // inside is replaced rather than failing the decode.
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_EQ(result.stderr_text,
            "Error: launchctl bootstrap gui/501 " + plist().string() + " failed: bad \xef\xbf\xbd byte\n");
}

TEST_F(Service, WithoutLaunchctlInstallFailsAfterWritingTheList) {
  // What happens on Linux: only the fake `id` is on PATH.
  fs::remove(bin_ / "launchctl");
  // PATH holds only bin_, so no system launchctl can be found either. The list was already written
  // before the spawn failed.
  const auto result = run("install", {{"PATH", bin_.string()}});
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text,
            "Error: failed to run launchctl\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_EQ(tallowmere_test::read_file(plist()), expected_plist(executable_, log().string()));
}

// With no fake id, the system's id from /usr/bin or /bin answers, so the domain must carry this
// process's real uid.
TEST_F(Service, TheDomainComesFromTheRealIdWhenNoneIsFaked) {
  fs::remove(bin_ / "id");
  const auto result = run("install");
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(calls(), install_calls(std::to_string(::getuid()), plist().string()));
}

// Uninstall boots the service out, deletes the list, and leaves the LaunchAgents folder and the
// log in place.
TEST_F(Service, UninstallBootsOutAndDeletesOnlyTheList) {
  ASSERT_EQ(run("install").exit_code, 0);
  // The log is written and the record file emptied after install, so only uninstall's calls are
  // compared and the log's survival can be checked.
  tallowmere_test::write_file(log(), "earlier log lines\n");
  tallowmere_test::write_file(calls_file_, "");

  const auto result = run("uninstall");
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.stdout_text, "Removed com.tallowmerelabs.daemon.\n");
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_TRUE(fs::is_directory(plist().parent_path()));
  EXPECT_EQ(tallowmere_test::read_file(log()), "earlier log lines\n");
  EXPECT_EQ(calls(), std::vector<std::string>{"launchctl [bootout] [gui/501/com.tallowmerelabs.daemon]"});
}

// plist_present places a file at the list's path, launchctl_present keeps or removes the fake, and
// bootout_status is the status the fake answers with.
struct UninstallCase {
  const char* name;
  bool plist_present;
  bool launchctl_present;
  int bootout_status;
};

// Whether anything was loaded, installed or even reachable, uninstall ends with the same line.
constexpr UninstallCase kUninstallCases[] = {
    {"nothing installed, bootout refused", false, true, 113},
    {"installed, bootout refused", true, true, 5},
    {"installed, no launchctl at all", true, false, 0},
    {"nothing installed, no launchctl at all", false, false, 0},
};

// The cases share one home. Each case ends with the list deleted and the fake launchctl restored,
// so the next case starts from that state.
TEST_F(Service, UninstallSucceedsWhateverBootoutSays) {
  for (const auto& c : kUninstallCases) {
    SCOPED_TRACE(c.name);
    // The placeholder text is not a real list; uninstall deletes whatever file stands at the path.
    if (c.plist_present) tallowmere_test::write_file(plist(), "installed");
    // Without the fake, spawning launchctl fails, yet uninstall must still succeed. bootout_status
    // is then never read.
    if (!c.launchctl_present) fs::remove(bin_ / "launchctl");
    const auto result = run("uninstall", {{"FAKE_BOOTOUT_STATUS", std::to_string(c.bootout_status)},
                                          {"FAKE_BOOTOUT_STDERR", "Boot-out failed: No such process\n"}});
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_EQ(result.stdout_text, "Removed com.tallowmerelabs.daemon.\n");
    EXPECT_EQ(result.stderr_text, "");
    EXPECT_FALSE(fs::exists(plist()));
    // Recreate the fake for the next case. For cases that kept it, this simply overwrites it.
    write_program(bin_ / "launchctl", kFakeLaunchctl);
  }
}

TEST_F(Service, UninstallReportsAListThatCannotBeDeleted) {
  // Deleting the list then fails with "Is a directory" (errno 21), which uninstall reports with
  // exit status 1.
  fs::create_directories(plist());  // a folder where the list belongs
  const auto result = run("uninstall");
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text,
            "Error: failed to remove launchd plist\n\nCaused by:\n    Is a directory (os error 21)\n");
}

// One way to make install's file system work fail, with the exact error it must print.
struct InstallFault {
  const char* name;
  const char* file_at;  // relative to home: a plain file where install needs a folder, or "" for none
  const char* folder_at;  // relative to home: a folder where install writes a file, or ""
  bool small_file_limit;  // RLIMIT_FSIZE below the list's size
  const char* expected_stderr;
};

// The errors show that LaunchAgents is created before Logs, and both before the list is written. A
// file standing in place of an ancestor folder gives "Not a directory" (20); a file at the
// folder's own path gives "File exists" (17).
constexpr InstallFault kInstallFaults[] = {
    {"Library is a file", "Library", "", false,
     "Error: failed to create ~/Library/LaunchAgents\n\nCaused by:\n    Not a directory (os error 20)\n"},
    {"LaunchAgents is a file", "Library/LaunchAgents", "", false,
     "Error: failed to create ~/Library/LaunchAgents\n\nCaused by:\n    File exists (os error 17)\n"},
    {"Logs is a file", "Library/Logs", "", false,
     "Error: failed to create ~/Library/Logs\n\nCaused by:\n    File exists (os error 17)\n"},
    {"a folder stands at the list's path", "", "Library/LaunchAgents/com.tallowmerelabs.daemon.plist", false,
     "Error: failed to write launchd plist\n\nCaused by:\n    Is a directory (os error 21)\n"},
    {"the list does not fit under the file size limit", "", "", true,
     "Error: failed to write launchd plist\n\nCaused by:\n    File too large (os error 27)\n"},
};

// Each case starts from a home without Library and an empty record file. In every case launchctl
// must never be reached.
TEST_F(Service, InstallStopsAtTheFirstFileSystemFailure) {
  for (const auto& fault : kInstallFaults) {
    SCOPED_TRACE(fault.name);
    fs::remove_all(home_ / "Library");
    // An empty string means no obstacle, and the first character tells the two apart.
    if (*fault.file_at) tallowmere_test::write_file(home_ / fault.file_at, "in the way");
    if (*fault.folder_at) fs::create_directories(home_ / fault.folder_at);
    std::function<void()> limit;
    // The limit applies only in the child. SIGXFSZ is ignored so that a write past the limit fails
    // with "File too large" (errno 27) instead of killing the daemon with a signal.
    if (fault.small_file_limit) {
      limit = [] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits of 100 bytes sit well below the several hundred bytes of the
        // expected list.
        const rlimit small{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &small);
      };
    }
    tallowmere_test::write_file(calls_file_, "");
    const auto result = run("install", {}, limit);
    EXPECT_EQ(result.exit_code, 1) << result.describe();
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, fault.expected_stderr);
    EXPECT_EQ(calls(), std::vector<std::string>{}) << "nothing reaches launchd after a failed write";
  }
}

// Both commands ask id for the uid before calling launchctl, so an id failure leaves the record
// file empty.
TEST_F(Service, FailuresOfIdEndBothCommands) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    bool remove_id;
    std::string expected_stderr;
  };
  // Built inside the test because the second case's PATH needs bin_.
  const Case cases[] = {
      {"id refuses",
       {{"FAKE_ID_STATUS", "1"}, {"FAKE_ID_STDOUT", ""}, {"FAKE_ID_STDERR", "id: cannot find name for user ID 501\n"}},
       false,
       "Error: id -u failed: id: cannot find name for user ID 501\n"},
      {"no id on PATH",
       {{"PATH", bin_.string()}},
       true,
       "Error: failed to run `id -u` to determine this user's UID\n\nCaused by:\n"
       "    No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    // Removing id is permanent for the rest of the test, so the case that removes it must stay
    // last. Otherwise "id refuses" would find no fake to refuse.
    if (c.remove_id) fs::remove(bin_ / "id");
    for (const char* command : {"install", "uninstall"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      // Clearing Library first makes the plist check below reflect this run only.
      fs::remove_all(home_ / "Library");
      const auto result = run(command, c.env);
      EXPECT_EQ(result.exit_code, 1) << result.describe();
      EXPECT_EQ(result.stdout_text, "");
      EXPECT_EQ(result.stderr_text, c.expected_stderr);
      // The record file is never reset here, so empty means that no run reached launchctl.
      EXPECT_EQ(calls(), std::vector<std::string>{});
      // install has already written its list when it asks for the user id.
      EXPECT_EQ(fs::exists(plist()), std::string(command) == "install");
    }
  }
}

// Reassigning home_ after construction works because plist() and log() read it at each call.
TEST_F(Service, AmpersandAndLessThanAreEscapedOnlyInsideTheList) {
  // Both the home folder and the executable's own folder carry the two characters.
  home_ = dir_ / "Ana & Bo <home>";
  fs::create_directories(home_);
  const fs::path odd_bin = dir_ / "tools&<bin>";
  fs::create_directories(odd_bin);
  // The copy makes the executable's own path contain both characters; executable_ now names the
  // copy.
  fs::copy_file(executable_, odd_bin / "tallowmere-daemon");
  executable_ = (odd_bin / "tallowmere-daemon").string();

  const auto result = run("install");
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.stdout_text, installed_lines());
  const std::string escaped_dir = dir_.path().string();  // temp folders hold neither character
  // In the list, & and < become entities while > stays as is. Standard output, compared through
  // installed_lines(), shows the raw paths.
  EXPECT_EQ(tallowmere_test::read_file(plist()),
            expected_plist(escaped_dir + "/tools&amp;&lt;bin>/tallowmere-daemon",
                           escaped_dir + "/Ana &amp; Bo &lt;home>/Library/Logs/tallowmere-daemon.log"));
  EXPECT_EQ(calls(), install_calls("501", plist().string()));
}

// The same non-UTF-8 path appears in its lossy form in standard output and in the list, and as an
// empty argument to bootstrap.
TEST_F(Service, AHomeThatIsNotUtf8IsShownLossilyAndPassedToLaunchctlAsAnEmptyArgument) {
  home_ = dir_ / "home-\xff";
  fs::create_directories(home_);
  const auto result = run("install");
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  // The lossy spelling of the home, which is what both the messages and the list must show.
  const std::string shown_home = (dir_ / "home-\xef\xbf\xbd").string();
  EXPECT_EQ(result.stdout_text, "Installed and started com.tallowmerelabs.daemon (" + shown_home +
                                    "/Library/LaunchAgents/com.tallowmerelabs.daemon.plist).\nLogs: " + shown_home +
                                    "/Library/Logs/tallowmere-daemon.log\n");
  EXPECT_EQ(tallowmere_test::read_file(plist()),
            expected_plist(executable_, shown_home + "/Library/Logs/tallowmere-daemon.log"));
  EXPECT_EQ(calls(), install_calls("501", ""));
}

// A user with no entry in the user database and no HOME has no home folder at all. Only root
// can become such a user, in the child, right before exec.
TEST_F(Service, WithoutAnyHomeFolderBothCommandsFail) {
  // The test skips unless it runs as root and this uid has no user database entry; both are needed
  // to produce a user with no home folder.
  constexpr uid_t kStranger = 54321;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a passwd entry";
  if (::getpwuid(kStranger) != nullptr) GTEST_SKIP() << "uid 54321 has a passwd entry here";

  // The stranger must reach the executable, the fakes and the record file.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(calls_file_, fs::perms::all);
  // The copy inside the now-readable temp folder is what the stranger executes.
  fs::copy_file(executable_, bin_ / "tallowmere-daemon");
  executable_ = (bin_ / "tallowmere-daemon").string();
  const auto become_stranger = [] {
    // Supplementary groups and gid must go before setuid, because once the uid is dropped, root's
    // right to change groups is gone. Any failure exits 126 so the daemon never runs as root.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kStranger) != 0 || ::setuid(kStranger) != 0) ::_exit(126);
  };

  // nullopt erases HOME, and "" sets it to empty; both must fail the same way.
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
    tallowmere_test::write_file(calls_file_, "");
    // The fake id still prints 501, so only the home lookup fails here.
    const auto installed = run("install", {{"HOME", home}}, become_stranger);
    EXPECT_EQ(installed.exit_code, 1) << installed.describe();
    EXPECT_EQ(installed.stdout_text, "");
    EXPECT_EQ(installed.stderr_text, "Error: couldn't determine this user's home directory\n");
    EXPECT_EQ(calls(), std::vector<std::string>{});

    const auto uninstalled = run("uninstall", {{"HOME", home}}, become_stranger);
    EXPECT_EQ(uninstalled.exit_code, 1) << uninstalled.describe();
    EXPECT_EQ(uninstalled.stdout_text, "");
    EXPECT_EQ(uninstalled.stderr_text, "Error: couldn't determine this user's home directory\n");
    // uninstall looks for the home only after the bootout.
    EXPECT_EQ(calls(), std::vector<std::string>{"launchctl [bootout] [gui/501/com.tallowmerelabs.daemon]"});
  }
}

}  // namespace

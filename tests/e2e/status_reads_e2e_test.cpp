// What `Status` reads through the real executable: requests that find a project's pointer file,
// manifest, configuration and ledger as they were read last do not read them again, and a
// checkpoint made since is in the very next reply.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>

#include "daemon_world.h"
#include "linux_process.h"
#include "posix.h"
#include "test_support.h"
#include "unique_fd.h"

namespace {

namespace fs = std::filesystem;
using tallowmere_test::ChildProcess;
using tallowmere_test::DaemonWorld;

constexpr const char* kWorkId = "w-status";
constexpr std::string_view kStatus = "\"Status\"\n";

// The bytes `pid` has read through read-like calls so far; none when that cannot be read.
std::optional<std::uint64_t> bytes_read(pid_t pid) {
  std::ifstream io(tallowmere_test::linux_process::process(pid) / "io");
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("rchar:")) return std::stoull(line.substr(line.find(':') + 1));
  }
  return std::nullopt;
}

// Whether every file was last changed more than `age` ago by the system clock.
bool all_older_than(const std::vector<fs::path>& files, std::chrono::seconds age) {
  const std::time_t before = std::time(nullptr) - static_cast<std::time_t>(age.count());
  for (const fs::path& file : files) {
    const tallowmere_core::UniqueFd fd = tallowmere_core::posix::open_file(file, O_RDONLY | O_NONBLOCK);
    if (!fd) return false;
    const auto stamp = tallowmere_core::posix::stamp(fd.get());
    if (!stamp || stamp->mtime_seconds >= before || stamp->ctime_seconds >= before) return false;
  }
  return true;
}

TEST(StatusReads, RequestsDoNotReadUnchangedFilesAgainAndSeeEveryCheckpoint) {
  DaemonWorld world;
  world.add_project({.work_id = kWorkId, .folder = "Album", .title = "Album"});
  world.store_all_keys();
  ChildProcess daemon(world.daemon());
  ASSERT_TRUE(tallowmere_test::wait_for_line(
      daemon, [](const std::string& line) { return line.find(" for changes to: ") != std::string::npos; }))
      << daemon.stdout_so_far() << daemon.stderr_so_far();
  world.save(kWorkId, "Song.rpp", "<SESSION one>\n");
  world.save(kWorkId, "Mix.rpp", "<SESSION two>\n");
  ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(daemon, "[", 2)) << daemon.stdout_so_far() << daemon.stderr_so_far();

  // Files changed just before a read may change again unseen within the file system's time
  // granularity; the service keeps what it reads only of files older than that.
  const std::vector<fs::path> files{world.project_folder(kWorkId) / ".tallowmere", world.manifest_file(kWorkId),
                                    world.config_file(kWorkId), world.ledger_file(kWorkId)};
  ASSERT_TRUE(tallowmere_test::wait_until([&] { return all_older_than(files, std::chrono::seconds(3)); },
                                          std::chrono::seconds(20)));
  std::uintmax_t file_bytes = 0;
  for (const fs::path& file : files) file_bytes += fs::file_size(file);

  const std::string first = tallowmere_test::control_request(world.socket_path(), kStatus);
  ASSERT_NE(first.find("\"current_sequence\":2,"), std::string::npos) << first;
  const auto before = bytes_read(daemon.pid());
  if (!before) GTEST_SKIP() << "this system does not count what a process reads";
  constexpr int requests = 10;
  for (int i = 0; i < requests; ++i) EXPECT_EQ(tallowmere_test::control_request(world.socket_path(), kStatus), first) << i;
  const auto after = bytes_read(daemon.pid());
  ASSERT_TRUE(after);
  // Ten requests read ten request lines and nothing of the files, which take far more than that
  // once, let alone ten times.
  EXPECT_LT(*after - *before, file_bytes) << "read " << *after - *before << " bytes; the files hold " << file_bytes;

  world.save(kWorkId, "Song.rpp", "<SESSION three>\n");
  ASSERT_TRUE(tallowmere_test::wait_for_lines_starting(daemon, "[", 3)) << daemon.stdout_so_far() << daemon.stderr_so_far();
  const std::string third = tallowmere_test::control_request(world.socket_path(), kStatus);
  EXPECT_NE(third.find("\"current_sequence\":3,"), std::string::npos) << third;

  daemon.send_signal(SIGINT);
  const auto result = daemon.wait();
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_TRUE(world.ledger_is_sound(kWorkId));
}

}  // namespace

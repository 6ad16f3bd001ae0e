// What `Status` keeps of the files it read: a file still the one read, with the same size and
// times, is not read again; a change to any of the four files a listing reads is seen at the
// next listing; and the listing is the one a fresh load gives. Reads are counted through the
// reader's seams, with its clock set so that every file counts as settled unless a case says not.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control_socket_support.h"
#include "durable_file.h"
#include "ledger.h"
#include "posix.h"
#include "project_list.h"
#include "status_reads.h"
#include "unique_fd.h"

namespace {

namespace fs = std::filesystem;
namespace ipc = tallowmere_daemon::ipc;
using namespace tallowmere_test;
using namespace tallowmere_test::control_socket;
using SystemClock = std::chrono::system_clock;

const std::vector<std::string> kCheckpoints{"2024-03-02T11:00:00+01:00", "2024-03-03T12:30:00.250+01:00"};

struct Reads {
  int texts = 0;
  int ledgers = 0;
  bool operator==(const Reads&) const = default;
};

void PrintTo(const Reads& reads, std::ostream* out) { *out << reads.texts << " texts, " << reads.ledgers << " ledgers"; }

// A clock `ahead` of the system's: a long way ahead, every file counts as settled.
std::function<SystemClock::time_point()> ahead_of_now(std::chrono::seconds ahead) {
  return [ahead] { return SystemClock::now() + ahead; };
}

// A reader whose reads are counted.
struct CountedReads {
  explicit CountedReads(std::function<SystemClock::time_point()> clock = ahead_of_now(std::chrono::hours(1)))
      : reads(ipc::StatusReads::Seams{
            [this](const fs::path& file, tallowmere_core::posix::RegularFile opened) {
              ++count.texts;
              return tallowmere_core::durable_file::read_text_file(file, std::move(opened));
            },
            [this](const fs::path& ledger_file) {
              ++count.ledgers;
              return tallowmere_core::ledger::summarize_ledger(ledger_file);
            },
            std::move(clock)}) {}
  CountedReads(const CountedReads&) = delete;
  CountedReads& operator=(const CountedReads&) = delete;

  // The reads since the last call.
  Reads taken() {
    const Reads since = count;
    count = {};
    return since;
  }

  Reads count;
  ipc::StatusReads reads;
};

std::string text_of(const std::vector<ipc::ProjectStatus>& projects) {
  ipc::Response response;
  response.value = ipc::Response::Status{projects};
  return ipc::write_response(response).value();
}

// What fstat says of the file now.
tallowmere_core::posix::FileStamp stamp_of(const fs::path& file) {
  const tallowmere_core::UniqueFd fd = tallowmere_core::posix::open_file(file, O_RDONLY | O_NONBLOCK);
  EXPECT_TRUE(fd) << file;
  return tallowmere_core::posix::stamp(fd.get()).value_or(tallowmere_core::posix::FileStamp{});
}

timespec modified_at(const fs::path& file) {
  const auto stamp = stamp_of(file);
  return timespec{static_cast<time_t>(stamp.mtime_seconds), static_cast<long>(stamp.mtime_nanoseconds)};
}

void set_modified(const fs::path& file, timespec when) {
  const timespec times[2] = {{0, UTIME_OMIT}, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// Waits until the file system's clock has moved past `file`'s last change, so that a change made
// now gets other times than it: within one tick nothing but identity and size could tell.
void wait_for_the_next_tick(const fs::path& file) {
  const fs::path probe = file.parent_path() / ".tick";
  const auto before = stamp_of(file);
  ASSERT_TRUE(wait_until([&] {
    write_file(probe, "tick");
    const auto now = stamp_of(probe);
    return now.ctime_seconds != before.ctime_seconds || now.ctime_nanoseconds != before.ctime_nanoseconds;
  }));
  fs::remove(probe);
}

// New bytes of the same length written over the old ones, the modification time put back.
void rewrite_in_place(const fs::path& file, const std::string& text) {
  const timespec modified = modified_at(file);
  ASSERT_EQ(fs::file_size(file), text.size());
  wait_for_the_next_tick(file);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  set_modified(file, modified);
}

// A new file of the same length moved over the old one, with the old one's modification time.
void replace_by_rename(const fs::path& file, const std::string& text) {
  const timespec modified = modified_at(file);
  ASSERT_EQ(fs::file_size(file), text.size());
  const fs::path beside = file.parent_path() / ("." + file.filename().string() + ".new");
  write_file(beside, text);
  set_modified(beside, modified);
  fs::rename(beside, file);
}

void replace_text(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

class StatusReadsTest : public ::testing::Test {
 protected:
  StatusReadsTest() {
    write_project(central, temp / "music" / "one", "w1", "One", 2, kCheckpoints);
    write_project(central, temp / "music" / "two", "w2", "Two", 7, {"2024-05-05T05:05:05+02:00"});
    watched->by_work_id.emplace("w1", watched_project((temp / "music" / "one").string(), "Registry one"));
  }
  fs::path central_dir(const std::string& work_id) const { return central / "projects" / work_id; }
  // The listing as a fresh load of every file gives it.
  std::string fresh() const { return text_of(ipc::project_list(watched)); }

  TempDir temp;
  fs::path central = temp / "central";
  ScopedEnv home{"TALLOWMERE_HOME", central.string()};
  ipc::WatchedMap watched = std::make_shared<ipc::WatchedProjects>();
};

TEST_F(StatusReadsTest, UnchangedFilesAreReadOnce) {
  watched->by_work_id.emplace("w2", watched_project((temp / "music" / "two").string(), std::nullopt));
  CountedReads counted;
  const std::string first = text_of(ipc::project_list(watched, counted.reads));
  EXPECT_EQ(first, fresh());
  EXPECT_EQ(counted.taken(), (Reads{6, 2}));  // pointer file, manifest, configuration; ledger
  for (int again = 0; again < 3; ++again) {
    EXPECT_EQ(text_of(ipc::project_list(watched, counted.reads)), first);
    EXPECT_EQ(counted.taken(), (Reads{0, 0})) << again;
  }
}

TEST_F(StatusReadsTest, AChangeToAnyOfTheFourFilesIsSeenAtTheNextListing) {
  const fs::path pointer_file = temp / "music" / "one" / ".tallowmere";
  const fs::path manifest = central_dir("w1") / "manifest.json";
  const fs::path config = central_dir("w1") / "config.json";
  const fs::path ledger = central_dir("w1") / "ledger.jsonl";
  const struct {
    const char* name;
    std::function<void()> change;
    Reads reads;  // what the next listing reads again
    std::string expected;  // in the listing afterwards
    // What each listing after that reads: nothing, but where no file stands there is nothing
    // to keep, and the reader looks again (it finds nothing to read).
    Reads later = {0, 0};
  } cases[] = {
      {"ledger appended",
       [&] {
         std::string text = read_file(ledger);
         std::string line = lines_of(text).back();
         replace_text(line, "2024-03-03T12:30:00.250+01:00", "2024-04-04T04:04:04.400+02:00");
         write_file(ledger, text + line + "\n");
       },
       {0, 1}, R"("last_checkpoint_at":"2024-04-04T04:04:04.400+02:00")"},
      {"ledger rewritten in place, same size and modification time",
       [&] {
         std::string text = read_file(ledger);
         replace_text(text, "2024-03-03T12:30:00.250+01:00", "2024-03-03T12:31:00.250+01:00");
         rewrite_in_place(ledger, text);
       },
       {0, 1}, R"("last_checkpoint_at":"2024-03-03T12:31:00.250+01:00")"},
      {"torn line appended to the ledger", [&] { write_file(ledger, read_file(ledger) + R"({"entry_id":"0000)"); },
       {0, 1}, R"("last_checkpoint_at":"2024-03-03T12:30:00.250+01:00")"},
      {"ledger removed", [&] { fs::remove(ledger); }, {0, 1}, R"("current_sequence":2,"last_checkpoint_at":null)", {0, 1}},
      {"manifest replaced by rename, same size and modification time",
       [&] {
         std::string text = read_file(manifest);
         replace_text(text, "\"current_sequence\": 2", "\"current_sequence\": 3");
         replace_by_rename(manifest, text);
       },
       {1, 0}, R"("current_sequence":3)"},
      {"manifest rewritten in place, same size and modification time",
       [&] {
         std::string text = read_file(manifest);
         replace_text(text, "\"title\": \"One\"", "\"title\": \"Uno\"");
         rewrite_in_place(manifest, text);
       },
       {1, 0}, R"("title":"Uno")"},
      {"configuration rewritten in place into one that does not parse",
       [&] {
         std::string text = read_file(config);
         replace_text(text, "{", "[");
         rewrite_in_place(config, text);
       },
       {1, 0}, R"("title":"Registry one","watching_since":"2024-03-01T10:00:00+01:00","current_sequence":0)"},
      {"pointer file rewritten in place to name another project",
       [&] {
         std::string text = read_file(pointer_file);
         replace_text(text, "\"w1\"", "\"w2\"");
         rewrite_in_place(pointer_file, text);
       },
       {3, 1}, R"("title":"Two","watching_since":"2024-03-01T10:00:00+01:00","current_sequence":7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_project(central, temp / "music" / "one", "w1", "One", 2, kCheckpoints);
    CountedReads counted;
    const std::string before = text_of(ipc::project_list(watched, counted.reads));
    ASSERT_EQ(before, fresh());
    ASSERT_EQ(text_of(ipc::project_list(watched, counted.reads)), before);
    counted.taken();

    c.change();
    const std::string after = text_of(ipc::project_list(watched, counted.reads));
    EXPECT_EQ(counted.taken(), c.reads);
    EXPECT_NE(after.find(c.expected), std::string::npos) << after;
    EXPECT_EQ(after, fresh());
    // And kept from then on.
    EXPECT_EQ(text_of(ipc::project_list(watched, counted.reads)), after);
    EXPECT_EQ(counted.taken(), c.later);
  }
}

// A file changed within the last moments may change again without its times showing it, on a
// file system whose clock ticks slowly: such a file is read every time until it has settled.
TEST_F(StatusReadsTest, FilesChangedJustBeforeTheyAreReadAreReadEveryTime) {
  auto ahead = std::make_shared<std::atomic<long>>(0);
  CountedReads counted([ahead] { return SystemClock::now() + std::chrono::seconds(ahead->load()); });

  for (int round = 0; round < 2; ++round) {
    (void)ipc::project_list(watched, counted.reads);
    EXPECT_EQ(counted.taken(), (Reads{3, 1})) << round;
  }
  // Once they are older than the margin, what is read is kept.
  ahead->store(ipc::StatusReads::settle_margin.count() + 60);
  (void)ipc::project_list(watched, counted.reads);
  EXPECT_EQ(counted.taken(), (Reads{3, 1}));
  (void)ipc::project_list(watched, counted.reads);
  EXPECT_EQ(counted.taken(), (Reads{0, 0}));
}

TEST_F(StatusReadsTest, KeepsOnlyTheFilesOfTheProjectsListedLast) {
  watched->by_work_id.emplace("w2", watched_project((temp / "music" / "two").string(), std::nullopt));
  CountedReads counted;
  (void)ipc::project_list(watched, counted.reads);
  EXPECT_EQ(counted.reads.kept(), 8u);

  watched->by_work_id.erase("w2");
  (void)ipc::project_list(watched, counted.reads);
  EXPECT_EQ(counted.reads.kept(), 4u);
  counted.taken();

  // Its folder moved away: nothing of it is kept, and it is read again once it is back.
  fs::rename(temp / "music" / "one", temp / "music" / "moved");
  EXPECT_EQ(text_of(ipc::project_list(watched, counted.reads)), fresh());
  EXPECT_EQ(counted.reads.kept(), 0u);
  fs::rename(temp / "music" / "moved", temp / "music" / "one");
  EXPECT_EQ(text_of(ipc::project_list(watched, counted.reads)), fresh());
  EXPECT_EQ(counted.taken(), (Reads{3, 1}));

  watched->by_work_id.clear();
  (void)ipc::project_list(watched, counted.reads);
  EXPECT_EQ(counted.reads.kept(), 0u);
}

}  // namespace

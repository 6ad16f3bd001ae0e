// What one overflow of the kernel's notification queue costs the service: 20 watched projects,
// each with the same session files already recorded in its ledger, share one notification queue;
// one busy project overflows it. Counted: the bytes the service reads until it is quiet again,
// against the busy project's own session files.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"
#include "daemon_process.h"
#include "hash.h"
#include "model.h"
#include "posix.h"
#include "service_world.h"
#include "synthetic_text.h"
#include "unique_fd.h"

#ifndef TALLOWMERE_DAEMON_EXE
#error "TALLOWMERE_DAEMON_EXE must name the tallowmere-daemon executable"
#endif

namespace {

namespace fs = std::filesystem;
namespace core = tallowmere_core;
using namespace std::chrono_literals;
using tallowmere_bench::service::Clock;
using tallowmere_bench::service::DaemonProcess;
using tallowmere_bench::service::ServiceWorld;

constexpr const char* watch_ready = " for changes to: ";

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return core::hash::to_hex(std::span<const unsigned char>(digest, length));
}

// `size` pseudo-random bytes, different for each seed.
std::string session_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at + sizeof(std::uint64_t) <= size; at += sizeof(std::uint64_t)) {
    const std::uint64_t word = generator();
    std::memcpy(bytes.data() + at, &word, sizeof word);
  }
  return bytes;
}

struct SessionFile {
  std::string name;
  std::string bytes;
};

// A ledger of one checkpoint that records every file of `files` as it is: a recrawl that finds
// them unchanged has nothing to append.
tallowmere_bench::service::SyntheticLedger recording_ledger(const std::vector<SessionFile>& files,
                                                            const std::string& contributor_id) {
  tallowmere_bench::TextSource source(31);
  core::LedgerEntry entry;
  entry.entry_id = source.uuid();
  entry.contributor_id = contributor_id;
  entry.causal_position = 0;
  entry.timestamp_local = tallowmere_bench::checkpoint_time(0);
  entry.event_type = core::EventType::SessionSave;
  entry.daw_context = core::DawContext{"Reaper", "linux"};
  for (const SessionFile& file : files) {
    core::ContentReference reference;
    reference.ref_id = source.uuid();
    reference.content_type = core::ContentType::DawSession;
    reference.sha256_hash = sha256_hex(file.bytes);
    reference.byte_size = file.bytes.size();
    reference.storage = core::ContentStorage{"local_only", file.name, false};
    entry.content_refs.push_back(std::move(reference));
  }
  entry.entry_hash = source.hex(64);
  entry.signature = source.signature();
  tallowmere_bench::service::SyntheticLedger ledger;
  ledger.text = core::model::write_entry_line(entry).value() + "\n";
  ledger.entry_count = 1;
  ledger.head_hash = entry.entry_hash;
  return ledger;
}

void write_old_file(const fs::path& path, std::string_view bytes) {
  tallowmere_bench::service::write_in_place(path, bytes);
  // Long settled: the service hashes it at once, without waiting for it to stop changing.
  fs::last_write_time(path, fs::file_time_type::clock::now() - 1h);
}

// Waits until the service's read count has not moved for `quiet`; the count then, or none when
// it cannot be read or never settles within `limit`.
std::optional<std::uint64_t> read_count_once_quiet(pid_t pid, std::chrono::milliseconds quiet,
                                                   std::chrono::seconds limit) {
  const auto give_up = Clock::now() + limit;
  auto last = tallowmere_bench::service::bytes_read(pid);
  auto unchanged_since = Clock::now();
  while (last && Clock::now() < give_up) {
    std::this_thread::sleep_for(100ms);
    const auto now = tallowmere_bench::service::bytes_read(pid);
    if (!now) return std::nullopt;
    if (*now != *last) {
      last = now;
      unchanged_since = Clock::now();
    } else if (Clock::now() - unchanged_since >= quiet) {
      return last;
    }
  }
  return std::nullopt;
}

// The service is stopped (SIGSTOP) while the busy project's folder gets enough new files that
// their notifications overflow the queue, and last a session file whose notifications are
// therefore lost: only a recrawl can find it, so its checkpoint shows that the overflow was
// seen. The files are not session files, so that nothing but the recrawl reads anything.
void overflow_recrawl(benchmark::State& state) {
  constexpr int project_count = 20;
  constexpr int files_per_project = 2;
  constexpr std::size_t file_size = std::size_t{16} << 20;
  constexpr double goal_multiple = 2;
  for (auto _ : state) {
    ServiceWorld world;
    std::vector<SessionFile> files;
    for (int i = 0; i < files_per_project; ++i) {
      files.push_back(SessionFile{fmt::format("Song {}.rpp", i), session_bytes(file_size, 100 + i)});
    }
    const auto ledger = recording_ledger(files, world.contributor_id());
    for (int p = 0; p < project_count; ++p) {
      const auto& project = world.add_project(fmt::format("Overflow {:02}", p), &ledger);
      for (const SessionFile& file : files) write_old_file(project.folder / file.name, file.bytes);
    }
    world.write_registry();
    const fs::path busy = world.projects().back().folder;
    std::uint64_t busy_bytes = 0;
    for (const SessionFile& file : files) busy_bytes += file.bytes.size();

    DaemonProcess daemon(TALLOWMERE_DAEMON_EXE, world.environment(), world.root() / "daemon.stderr");
    if (daemon.wait_for_line(watch_ready, 0, project_count, 120s) < 0) {
      state.SkipWithError("the service did not start watching every project in time");
      return;
    }
    const auto before = read_count_once_quiet(daemon.pid(), 2s, 120s);
    if (!before) {
      state.SkipWithError("cannot read how much the service has read, or it never settled");
      return;
    }

    // Two notifications a file (creation, close after writing): twice the queue's room.
    const std::uint64_t spill_files = tallowmere_bench::service::notification_queue_limit().value_or(16384) + 1000;
    ::kill(daemon.pid(), SIGSTOP);
    int status = 0;
    ::waitpid(daemon.pid(), &status, WUNTRACED);
    for (std::uint64_t i = 0; i < spill_files; ++i) {
      core::UniqueFd fd(::open((busy / fmt::format("spill-{:06}.tmp", i)).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (!fd) {
        ::kill(daemon.pid(), SIGCONT);
        state.SkipWithError("cannot create the files that overflow the queue");
        return;
      }
    }
    tallowmere_bench::service::write_in_place(busy / "Late.rpp", "<REAPER_PROJECT 0.1 \"7.0\" late>\n");
    const std::size_t from = daemon.line_count();
    const auto released = Clock::now();
    ::kill(daemon.pid(), SIGCONT);

    if (daemon.wait_for_line("files=Late.rpp", from, 1, 120s) < 0) {
      state.SkipWithError("no recrawl found the file whose notifications were lost");
      return;
    }
    const double late_seconds = std::chrono::duration<double>(Clock::now() - released).count();
    const auto after = read_count_once_quiet(daemon.pid(), 3s, 300s);
    // The wait ends once the count has not moved for 3 s.
    const double quiet_seconds = std::chrono::duration<double>(Clock::now() - released).count() - 3;
    daemon.stop();
    if (!after) {
      state.SkipWithError("the service's read count never settled after the overflow");
      return;
    }

    const double read = static_cast<double>(*after - *before);
    const double multiple = read / static_cast<double>(busy_bytes);
    state.counters["read_MiB"] = read / (1 << 20);
    state.counters["multiple"] = multiple;
    fmt::print("OVERFLOW_RECRAWL {} projects x {} session files of {} MiB; {} files created in one project while the "
               "service was stopped: the service read {:.1f} MiB after the overflow = {:.2f} times the busy "
               "project's own session files ({:.0f} MiB; goal: at most {:.0f} times); the file whose notifications "
               "were lost checkpointed {:.1f} s after the service went on, reads quiet after {:.1f} s\n",
               project_count, files_per_project, file_size >> 20, spill_files, read / (1 << 20), multiple,
               static_cast<double>(busy_bytes) / (1 << 20), goal_multiple, late_seconds, quiet_seconds);
    // Inverse multiples (how much of the busy project's files a GiB read covers), so that higher is
    // better: a ratio above 1 is within the goal.
    tallowmere_bench::report_ratio("overflow_reads_vs_goal", 1024 / std::max(multiple, 1e-6), 1024 / goal_multiple,
                                   "MiB of the busy project's files per GiB read");
  }
}

BENCHMARK(overflow_recrawl)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The running service measured against its limits, through the real executable in a throwaway
// central root: how long a save takes to become a checkpoint, what a status request costs beside
// the ledger reads it must make and what many at once cost, what an idle service costs, and
// whether a storm of large saves is checkpointed completely. Each benchmark runs once (Iterations(1)) and prints its figures.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "posix.h"
#include "bench_support.h"
#include "daemon_process.h"
#include "durable_file.h"
#include "hash.h"
#include "ledger.h"
#include "service_world.h"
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
using tallowmere_bench::service::WorldProject;

const fs::path daemon_program = TALLOWMERE_DAEMON_EXE;
// The watch loop prints this once its change notifications are in place.
constexpr const char* watch_ready = " for changes to: ";
constexpr const char* checkpoint_marker = "] SessionSave files=";

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank: the smallest value with at least `fraction` of all values at or below it.
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}
double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return core::hash::to_hex(std::span<const unsigned char>(digest, length));
}

// Starts the service and waits until every project's watch loop is watching; null (with the
// benchmark marked as failed) when that does not happen in time.
std::unique_ptr<DaemonProcess> start_service(benchmark::State& state, const ServiceWorld& world,
                                             std::chrono::milliseconds timeout) {
  auto daemon = std::make_unique<DaemonProcess>(daemon_program, world.environment(), world.root() / "daemon.stderr");
  if (daemon->wait_for_line(watch_ready, 0, world.projects().size(), timeout) < 0) {
    state.SkipWithError("the service did not start watching every project in time");
    return nullptr;
  }
  return daemon;
}

std::size_t count_lines_with(const fs::path& file, std::string_view needle) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(needle) != std::string::npos;
  return count;
}

// Median time of appending one ledger-sized line to a file in `folder` and forcing it to disk:
// the one full sync the latency floor counts.
double full_sync_milliseconds(const fs::path& folder) {
  const fs::path probe = folder / "sync-probe";
  core::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  const std::string line(1100, 'x');
  std::vector<double> samples;
  for (int i = 0; i < 30 && fd; ++i) {
    const auto start = Clock::now();
    (void)core::posix::write_all(fd.get(), line, probe);
    (void)core::posix::full_sync(fd.get(), probe);
    samples.push_back(milliseconds(Clock::now() - start));
  }
  fd.reset();
  ::unlink(probe.c_str());
  return median(samples);
}

// ---------------------------------------------------------------------------------------------
// 1. Save to checkpoint: a fresh session file moved into the project folder (one notification,
// the way an atomic save arrives), then the time until its checkpoint line is printed.

void save_to_checkpoint(benchmark::State& state) {
  constexpr int saves = 50;
  constexpr double settle_floor_ms = 2 * 2 * 150.0;  // two waits of at least three probes 150 ms apart
  // The append rereads the whole ledger under its lock, so a long history adds to every save.
  const auto entries = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    ServiceWorld world;
    const auto history = tallowmere_bench::service::synthetic_ledger(entries, world.contributor_id(), 19);
    const WorldProject& project = world.add_project("Latency", entries > 0 ? &history : nullptr);
    world.write_registry();
    const double sync_ms = full_sync_milliseconds(project.central_dir);
    const double floor_ms = settle_floor_ms + sync_ms;

    auto daemon = start_service(state, world, 30s);
    if (!daemon) return;
    const fs::path staging = world.root() / "staging";
    fs::create_directories(staging);
    // About the size of a real session file, so that both reads of it are not free.
    std::string body;
    while (body.size() < 128 * 1024) body += "  <TRACK \"Drums\" VOLPAN 1 0 -1 -1 1 MUTESOLO 0 0 0 IPHASE 0>\n";

    std::vector<double> latencies;
    for (int i = 0; i < saves; ++i) {
      tallowmere_bench::service::write_in_place(staging / "Song.rpp",
                                                fmt::format("<REAPER_PROJECT 0.1 \"7.0\" save {}\n", i) + body);
      const std::size_t from = daemon->line_count();
      if (::rename((staging / "Song.rpp").c_str(), (project.folder / "Song.rpp").c_str()) != 0) {
        state.SkipWithError("rename failed");
        return;
      }
      const auto written = Clock::now();
      const long index = daemon->wait_for_line(checkpoint_marker, from, 1, 20s);
      if (index < 0) {
        state.SkipWithError(fmt::format("no checkpoint line for save {}", i).c_str());
        return;
      }
      latencies.push_back(milliseconds(daemon->lines()[static_cast<std::size_t>(index)].at - written));
    }
    daemon->stop();
    const auto ledger = core::ledger::read_ledger(project.ledger_file);
    const std::size_t entries_after = ledger ? ledger->entries.size() : 0;

    const double median_ms = median(latencies);
    const double p95_ms = percentile(latencies, 0.95);
    state.counters["median_ms"] = median_ms;
    state.counters["p95_ms"] = p95_ms;
    state.counters["floor_ms"] = floor_ms;
    state.counters["sync_ms"] = sync_ms;
    state.counters["over_floor_ms"] = median_ms - floor_ms;
    fmt::print("SAVE_TO_CHECKPOINT ledger of {} entries: median {:.1f} ms, p95 {:.1f} ms, min {:.1f} ms, max {:.1f} "
               "ms over {} saves ({} ledger entries afterwards)\n",
               entries, median_ms, p95_ms, percentile(latencies, 0), percentile(latencies, 1), saves, entries_after);
    fmt::print("SAVE_TO_CHECKPOINT floor {:.1f} ms = settle waits {:.0f} ms + one full sync {:.2f} ms; median is "
               "{:.1f} ms above it (goal: at most 100 ms)\n",
               floor_ms, settle_floor_ms, sync_ms, median_ms - floor_ms);
    // Checkpoints per second, so that higher is better: ours over the floor's, at most 1.
    tallowmere_bench::report_ratio(fmt::format("save_to_checkpoint_vs_floor/entries:{}", entries), 1000 / median_ms,
                                   1000 / floor_ms, "checkpoints/s");
    // A long history against an empty one in the same run: the goal is at most 1.25 times as
    // late, a ratio of at least 0.8.
    static double empty_ledger_median_ms = 0;
    if (entries == 0) empty_ledger_median_ms = median_ms;
    if (entries == 100'000 && empty_ledger_median_ms > 0) {
      fmt::print("SAVE_TO_CHECKPOINT 100,000 entries against 0: {:.1f} ms against {:.1f} ms, {:.2f} times as late "
                 "(goal: at most 1.25)\n",
                 median_ms, empty_ledger_median_ms, median_ms / empty_ledger_median_ms);
      tallowmere_bench::report_ratio("save_to_checkpoint/entries:100000_vs_0", 1000 / median_ms,
                                     1000 / empty_ledger_median_ms, "checkpoints/s");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// 2. Status under load: 20 watched projects of 10,000 entries each; one `status` command (a new
// client process, the request, 20 project loads in the service, the report) against 20 calls of
// ledger::read_ledger on the same ledgers in this process.

void status_under_load(benchmark::State& state) {
  constexpr int project_count = 20;
  constexpr std::size_t entries = 10'000;
  constexpr int repetitions = 7;
  for (auto _ : state) {
    ServiceWorld world;
    const auto ledger = tallowmere_bench::service::synthetic_ledger(entries, world.contributor_id(), 11);
    for (int i = 0; i < project_count; ++i) world.add_project(fmt::format("Status {:02}", i), &ledger);
    world.write_registry();
    auto daemon = start_service(state, world, 120s);
    if (!daemon) return;
    const std::vector<std::string> status_command{daemon_program.string(), "status"};
    const std::string expected_count = fmt::format("  checkpoints:     {}", entries);

    auto status_once = [&]() -> double {
      const auto run = tallowmere_bench::service::run_program(status_command, world.environment());
      std::size_t listed = 0;
      for (std::size_t at = 0; (at = run.output.find(expected_count, at)) != std::string::npos; ++at) ++listed;
      if (run.exit_status != 0 || listed != project_count) return -1;
      return run.wall_seconds * 1000;
    };
    // On a thread of its own, as the service answers each request: on the main thread glibc hands
    // the freed heap top back after every read, and the page faults of regrowing it (some 5,000
    // per ledger here) would slow the anchor by half and flatter the ratio.
    auto reads_once = [&]() -> double {
      double elapsed = -1;
      std::thread reader([&] {
        const auto start = Clock::now();
        for (const WorldProject& project : world.projects()) {
          auto read = core::ledger::read_ledger(project.ledger_file);
          if (!read || read->entries.size() != entries) return;
          benchmark::DoNotOptimize(read);
        }
        elapsed = milliseconds(Clock::now() - start);
      });
      reader.join();
      return elapsed;
    };

    // One untimed round of each: page cache, the service's first connection thread, our heap.
    if (status_once() < 0 || reads_once() < 0) {
      state.SkipWithError("status did not list every project with its checkpoints");
      return;
    }
    std::vector<double> status_ms, reads_ms, service_cpu_ms;
    for (int r = 0; r < repetitions; ++r) {
      // Alternating which runs first cancels any drift that favours one side.
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == (r % 2 == 0)) {
          const auto cpu_before = daemon->cpu();
          status_ms.push_back(status_once());
          service_cpu_ms.push_back((daemon->cpu().total() - cpu_before.total()) * 1000);
        } else {
          reads_ms.push_back(reads_once());
        }
      }
    }
    if (std::ranges::any_of(status_ms, [](double v) { return v < 0; }) ||
        std::ranges::any_of(reads_ms, [](double v) { return v < 0; })) {
      state.SkipWithError("a status or read round failed");
      return;
    }
    daemon->stop();

    const double status_median = median(status_ms);
    const double reads_median = median(reads_ms);
    const double ratio = status_median / reads_median;
    state.counters["status_ms"] = status_median;
    state.counters["reads_ms"] = reads_median;
    state.counters["ratio"] = ratio;
    state.counters["service_cpu_ms"] = median(service_cpu_ms);
    fmt::print("STATUS_UNDER_LOAD {} projects x {} entries ({:.1f} MB of ledgers): status {:.1f} ms (min {:.1f}), "
               "20 x read_ledger {:.1f} ms (min {:.1f}), ratio {:.3f} (goal: at most 1.3); service CPU per "
               "status {:.0f} ms\n",
               project_count, entries, static_cast<double>(ledger.text.size() * project_count) / 1e6, status_median,
               percentile(status_ms, 0), reads_median, percentile(reads_ms, 0), ratio, median(service_cpu_ms));
    // Rounds per second, so that higher is better: a value of 1/1.3 = 0.77 or more meets the goal.
    tallowmere_bench::report_ratio("status_vs_read_ledger", 1000 / status_median, 1000 / reads_median, "rounds/s");
  }
}

// ---------------------------------------------------------------------------------------------
// 3. Idle cost: 20 watched projects (with `entries` ledger entries each) and no saves for 60 s;
// with `missing` set, one project folder is moved away once it is watched (a deleted sample
// project, an unplugged disk), so that its watcher waits for the folder to come back.

void idle_cost(benchmark::State& state) {
  constexpr int project_count = 20;
  constexpr auto idle = 60s;
  constexpr double idle_memory_goal_mib = 64;
  const auto entries = static_cast<std::size_t>(state.range(0));
  const bool missing = state.range(1) != 0;
  for (auto _ : state) {
    ServiceWorld world;
    const auto ledger = tallowmere_bench::service::synthetic_ledger(entries, world.contributor_id(), 13);
    for (int i = 0; i < project_count; ++i) {
      world.add_project(fmt::format("Idle {:02}", i), entries > 0 ? &ledger : nullptr);
    }
    world.write_registry();
    auto daemon = start_service(state, world, 120s);
    if (!daemon) return;
    // Start-up (loading, key searches) is over once every watcher is watching; give it a moment.
    std::this_thread::sleep_for(2s);
    if (missing) {
      const fs::path folder = world.projects().front().folder;
      fs::rename(folder, world.root() / "moved-away");
      std::this_thread::sleep_for(1s);  // the watcher settles into its wait
    }
    const std::size_t lines_before = daemon->line_count();
    const auto cpu_before = daemon->cpu();
    const auto scheduler_before = tallowmere_bench::service::scheduler_totals(daemon->pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(idle);
    const auto cpu_after = daemon->cpu();
    const auto scheduler_after = tallowmere_bench::service::scheduler_totals(daemon->pid());
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto memory = daemon->memory();
    const std::size_t lines_during = daemon->line_count() - lines_before;
    daemon->stop();

    const double cpu_seconds = cpu_after.total() - cpu_before.total();
    const double percent = cpu_seconds / elapsed * 100;
    state.counters["cpu_percent"] = percent;
    state.counters["cpu_ms"] = cpu_seconds * 1000;
    state.counters["rss_MiB"] = static_cast<double>(memory.resident_kib) / 1024;
    state.counters["hwm_MiB"] = static_cast<double>(memory.peak_resident_kib) / 1024;
    state.counters["threads"] = static_cast<double>(memory.threads);
    const double run_seconds = scheduler_after.run_seconds - scheduler_before.run_seconds;
    // Every context switch of every thread counts, whether the thread slept or was put off the CPU:
    // either is a wake-up the system pays for.
    const double wakeups_per_second =
        static_cast<double>(scheduler_after.wakeups + scheduler_after.preemptions - scheduler_before.wakeups -
                            scheduler_before.preemptions) /
        elapsed;
    state.counters["run_percent"] = run_seconds / elapsed * 100;
    state.counters["wakeups/s"] = wakeups_per_second;
    fmt::print("IDLE_COST {} projects x {} entries{}, {:.1f} s idle: CPU {:.0f} ms (user {:.0f}, system {:.0f}) = "
               "{:.3f} % of one core (goal: under 0.5 %); VmRSS {:.1f} MiB, VmHWM {:.1f} MiB, {} threads, {} lines "
               "printed meanwhile\n",
               project_count, entries, missing ? ", one folder missing" : "", elapsed, cpu_seconds * 1000,
               (cpu_after.user - cpu_before.user) * 1000, (cpu_after.system - cpu_before.system) * 1000, percent,
               static_cast<double>(memory.resident_kib) / 1024, static_cast<double>(memory.peak_resident_kib) / 1024,
               memory.threads, lines_during);
    fmt::print("IDLE_COST scheduler: {:.1f} ms on a CPU = {:.3f} % of one core, {:.2f} wake-ups/s of the whole process "
               "(goal: at most 2; {:.1f} us each)\n",
               run_seconds * 1000, run_seconds / elapsed * 100, wakeups_per_second,
               wakeups_per_second > 0 ? run_seconds / elapsed / wakeups_per_second * 1e6 : 0.0);
    // Higher is better: the time between two wake-ups, against the goal's half second.
    tallowmere_bench::report_ratio(
        fmt::format("idle_wakeups_vs_goal/entries:{}{}", entries, missing ? "/missing:1" : ""),
        1 / std::max(wakeups_per_second, 1e-3), 1 / 2.0, "s between wake-ups");
    // Inverse sizes (how many such services fit in a GiB), so that higher is better: a ratio above
    // 1 is under the goal, which holds however long the projects' histories are.
    const double resident_mib = static_cast<double>(memory.resident_kib) / 1024;
    fmt::print("IDLE_COST memory: VmRSS {:.1f} MiB with {} projects x {} entries (goal: at most {:.0f} MiB)\n",
               resident_mib, project_count, entries, idle_memory_goal_mib);
    tallowmere_bench::report_ratio(fmt::format("idle_memory_vs_goal/entries:{}{}", entries, missing ? "/missing:1" : ""),
                                   1024 / resident_mib, 1024 / idle_memory_goal_mib, "per GiB");
  }
}

// ---------------------------------------------------------------------------------------------
// 4. Save storm: 20 projects each saving a 5 MiB session file in place every 2 s for 60 s.

struct Save {
  std::size_t project = 0;
  std::string sha256;
  Clock::time_point written;
};

// Our streaming hash and `openssl dgst -sha256` over the same (page-cached) files: MB/s each.
std::pair<double, double> hashing_rates(const std::vector<fs::path>& files, std::size_t total_bytes,
                                        const std::vector<std::string>& environment) {
  std::vector<std::string> command{"openssl", "dgst", "-sha256"};
  for (const fs::path& file : files) command.push_back(file.string());
  std::vector<double> ours_s, anchor_s;
  for (int r = 0; r < 5; ++r) {
    const auto start = Clock::now();
    for (const fs::path& file : files) {
      auto digest = core::hash::hash_file_streaming(file);
      benchmark::DoNotOptimize(digest);
    }
    ours_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    const auto run = tallowmere_bench::service::run_program(command, environment);
    if (run.exit_status != 0) return {0, 0};
    anchor_s.push_back(run.wall_seconds);
  }
  const double megabytes = static_cast<double>(total_bytes) / 1e6;
  return {megabytes / median(ours_s), megabytes / median(anchor_s)};
}

// in_place 1: each save truncates and rewrites the file (several notifications per save);
// in_place 0: each save is written beside the folder and moved in (one notification).
void save_storm(benchmark::State& state) {
  const bool in_place = state.range(0) != 0;
  constexpr std::size_t project_count = 20;
  constexpr std::size_t file_size = 5 << 20;
  constexpr auto period = 2s;
  constexpr int rounds = 30;  // 60 s of saves
  for (auto _ : state) {
    ServiceWorld world;
    std::vector<fs::path> session_files;
    for (std::size_t i = 0; i < project_count; ++i) {
      const WorldProject& project = world.add_project(fmt::format("Storm {:02}", i));
      session_files.push_back(project.folder / fmt::format("Storm-{:02}.rpp", i));
    }
    world.write_registry();
    // Each project's content: its own random bytes, with a header that makes every save distinct.
    std::vector<std::string> contents(project_count);
    std::mt19937_64 generator(17);
    for (std::string& content : contents) {
      content.resize(file_size);
      for (std::size_t at = 0; at + 8 <= file_size; at += 8) {
        const std::uint64_t word = generator();
        std::memcpy(content.data() + at, &word, 8);
      }
    }

    const fs::path staging = world.root() / "staging";
    fs::create_directories(staging);

    auto daemon = start_service(state, world, 60s);
    if (!daemon) return;
    const auto cpu_before = daemon->cpu();
    const auto storm_start = Clock::now() + 200ms;
    std::vector<Save> saves;
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < project_count; ++i) {
        // The projects take turns, 100 ms apart, so that saves arrive spread over each period.
        std::this_thread::sleep_until(storm_start + round * period + i * (period / project_count));
        std::string& content = contents[i];
        const std::string header = fmt::format("<REAPER_PROJECT 0.1 \"7.0\" project {:02} save {:03}>\n", i, round);
        std::memcpy(content.data(), header.data(), header.size());
        if (in_place) {
          tallowmere_bench::service::write_in_place(session_files[i], content);
        } else {
          const fs::path beside = staging / session_files[i].filename();
          tallowmere_bench::service::write_in_place(beside, content);
          if (::rename(beside.c_str(), session_files[i].c_str()) != 0) {
            state.SkipWithError("rename failed");
            return;
          }
        }
        saves.push_back(Save{i, {}, Clock::now()});
        saves.back().sha256 = sha256_hex(content);
      }
    }
    const auto storm_end = Clock::now();

    // The service is done once every save has its line, or once nothing new came for 10 s.
    const std::size_t expected = saves.size();
    std::size_t last_count = 0;
    auto last_change = Clock::now();
    while (Clock::now() - storm_end < 120s) {
      const auto lines = daemon->lines();
      const auto count = static_cast<std::size_t>(std::ranges::count_if(
          lines, [](const auto& line) { return line.text.find(checkpoint_marker) != std::string::npos; }));
      if (count != last_count) {
        last_count = count;
        last_change = Clock::now();
      }
      if (count >= expected || Clock::now() - last_change > 10s) break;
      std::this_thread::sleep_for(100ms);
    }
    const double cpu_seconds = daemon->cpu().total() - cpu_before.total();
    const auto memory = daemon->memory();
    const auto lines = daemon->lines();
    daemon->stop();

    // Every distinct content written must stand in its project's ledger exactly once, and the
    // ledger must hold nothing else (a capture of a half-written file would show up there).
    std::size_t checkpoints = 0, once = 0, lost = 0, repeated = 0, foreign = 0;
    std::vector<std::uint64_t> foreign_sizes;
    std::vector<std::vector<std::string>> ledger_hashes(project_count);
    for (std::size_t i = 0; i < project_count; ++i) {
      auto ledger = core::ledger::read_ledger(world.projects()[i].ledger_file);
      if (!ledger) continue;
      std::map<std::string, int> seen;
      for (const auto& entry : ledger->entries) {
        for (const auto& reference : entry.content_refs) {
          ++seen[reference.sha256_hash];
          ledger_hashes[i].push_back(reference.sha256_hash);
        }
      }
      checkpoints += ledger->entries.size();
      std::set<std::string> written;
      for (const Save& save : saves) {
        if (save.project != i) continue;
        written.insert(save.sha256);
        const auto it = seen.find(save.sha256);
        if (it == seen.end()) {
          ++lost;
        } else if (it->second == 1) {
          ++once;
        } else {
          ++repeated;
        }
      }
      for (const auto& entry : ledger->entries) {
        for (const auto& reference : entry.content_refs) {
          if (written.contains(reference.sha256_hash)) continue;
          ++foreign;
          foreign_sizes.push_back(reference.byte_size);
        }
      }
    }

    // The k-th checkpoint line of a project belongs to its k-th ledger entry, whose hash names
    // the save it captured.
    std::map<std::string, Clock::time_point> written_at;
    for (const Save& save : saves) written_at.emplace(save.sha256, save.written);
    std::vector<double> latencies;
    std::vector<std::size_t> seen_lines(project_count, 0);
    for (const auto& line : lines) {
      const auto at = line.text.find(checkpoint_marker);
      if (at == std::string::npos) continue;
      const auto name = line.text.find("Storm-", at);
      if (name == std::string::npos) continue;
      const std::size_t project = std::stoul(line.text.substr(name + 6, 2));
      if (project >= project_count) continue;
      const std::size_t k = seen_lines[project]++;
      if (k >= ledger_hashes[project].size()) continue;
      if (auto it = written_at.find(ledger_hashes[project][k]); it != written_at.end()) {
        latencies.push_back(milliseconds(line.at - it->second));
      }
    }

    const std::size_t total_bytes = file_size * project_count;
    const auto [ours_rate, anchor_rate] = hashing_rates(session_files, total_bytes, world.environment());
    const double cpu_per_checkpoint_ms = checkpoints ? cpu_seconds * 1000 / static_cast<double>(checkpoints) : 0;
    // What each checkpoint must hash at the least: the change filter's read and the checkpoint's.
    const double minimum_hash_ms = anchor_rate > 0 ? 2 * static_cast<double>(file_size) / 1e6 / anchor_rate * 1000 : 0;
    const std::size_t warnings = count_lines_with(world.root() / "daemon.stderr", "WARNING");
    const std::size_t errors = count_lines_with(world.root() / "daemon.stderr", "ERROR");

    state.counters["saves"] = static_cast<double>(saves.size());
    state.counters["checkpoints"] = static_cast<double>(checkpoints);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["repeated"] = static_cast<double>(repeated);
    state.counters["foreign"] = static_cast<double>(foreign);
    state.counters["cpu_ms_per_checkpoint"] = cpu_per_checkpoint_ms;
    state.counters["latency_p50_ms"] = median(latencies);
    state.counters["latency_p95_ms"] = percentile(latencies, 0.95);
    state.counters["ours_MB/s"] = ours_rate;
    state.counters["openssl_MB/s"] = anchor_rate;
    fmt::print("SAVE_STORM ({}) {} projects x {} saves of {} MiB every {} s: {} distinct saves, {} checkpointed exactly "
               "once, {} lost, {} more than once, {} ledger entries of content never written whole; {} ledger "
               "entries; {} WARNING and {} ERROR lines\n",
               in_place ? "saved in place" : "moved into place", project_count, rounds, file_size >> 20,
               period.count(), saves.size(), once, lost, repeated, foreign,
               checkpoints, warnings, errors);
    if (!foreign_sizes.empty()) {
      fmt::print("SAVE_STORM byte sizes of the contents never written whole (a whole save is {}): {}\n", file_size,
                 fmt::join(foreign_sizes, ", "));
    }
    fmt::print("SAVE_STORM save-to-checkpoint under the storm: median {:.0f} ms, p95 {:.0f} ms, max {:.0f} ms\n",
               median(latencies), percentile(latencies, 0.95), percentile(latencies, 1));
    // Hashing is nearly all of the service's work here, so its CPU time says how often each file was read.
    const double one_read_ms = ours_rate > 0 ? static_cast<double>(file_size) / 1e6 / ours_rate * 1000 : 0;
    fmt::print("SAVE_STORM service CPU {:.2f} s = {:.1f} ms per checkpoint, about {:.1f} reads of the file at our "
               "rate ({:.1f} ms each; the two reads the design needs take {:.1f} ms with openssl); VmHWM {:.1f} MiB\n",
               cpu_seconds, cpu_per_checkpoint_ms, one_read_ms > 0 ? cpu_per_checkpoint_ms / one_read_ms : 0.0,
               one_read_ms, minimum_hash_ms, static_cast<double>(memory.peak_resident_kib) / 1024);
    fmt::print("SAVE_STORM hashing the {} session files ({:.0f} MB): ours {:.0f} MB/s, openssl dgst -sha256 {:.0f} "
               "MB/s\n",
               project_count, static_cast<double>(total_bytes) / 1e6, ours_rate, anchor_rate);
    tallowmere_bench::report_ratio(in_place ? "storm_hash_vs_openssl_dgst" : "storm_moved_hash_vs_openssl_dgst",
                                   ours_rate, anchor_rate, "MB/s");
  }
}

// ---------------------------------------------------------------------------------------------
// 5. Write flood: 20 idle projects and one whose watcher is busy hashing a 6 GiB session file
// while another session file of that project gets one-byte writes, as fast as they go.

void write_flood(benchmark::State& state) {
  constexpr int idle_count = 20;
  constexpr off_t busy_size = off_t{6} << 30;  // sparse: hashed at memory speed, taking no disk
  constexpr auto longest_flood = 60s;
  constexpr double goal_mib = 64;
  for (auto _ : state) {
    ServiceWorld world;
    for (int i = 0; i < idle_count; ++i) world.add_project(fmt::format("Idle {:02}", i));
    const WorldProject& flooded = world.add_project("Flooded");
    world.write_registry();
    auto daemon = start_service(state, world, 60s);
    if (!daemon) return;
    const auto before = daemon->memory();

    const fs::path big = flooded.folder / "Big.rpp";
    {
      core::UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!fd || ::ftruncate(fd.get(), busy_size) != 0) {
        state.SkipWithError("cannot make the large session file");
        return;
      }
    }
    // One descriptor, one byte per write(2): the notification thread reads nearly every write on
    // its own, so nearly every write is one notification.
    const fs::path flood_file = flooded.folder / "Flood.rpp";
    core::UniqueFd flood(::open(flood_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    if (!flood) {
      state.SkipWithError("cannot open the flooded session file");
      return;
    }
    const std::size_t first_line = daemon->line_count();
    const auto big_done = [&] {
      const auto lines = daemon->lines();
      return std::any_of(lines.begin() + static_cast<long>(first_line), lines.end(),
                         [](const auto& line) { return line.text.find("files=Big.rpp") != std::string::npos; });
    };
    std::uint64_t writes = 0;
    const auto flood_start = Clock::now();
    while (Clock::now() - flood_start < longest_flood) {
      for (int i = 0; i < 10'000; ++i) {
        if (::write(flood.get(), "x", 1) != 1) {
          state.SkipWithError("a write of the flood failed");
          return;
        }
      }
      writes += 10'000;
      if (big_done()) break;
    }
    const double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
    flood.reset();
    const auto flood_end = Clock::now();
    const auto during = daemon->memory();

    // The flooded file's last content must be recorded once the flood is over.
    const std::string last_hash = sha256_hex(std::string(writes, 'x'));
    bool recorded = false;
    while (!recorded && Clock::now() - flood_end < 60s) {
      if (auto ledger = core::ledger::read_ledger(flooded.ledger_file)) {
        recorded = std::ranges::any_of(ledger->entries, [&](const auto& entry) {
          return std::ranges::any_of(entry.content_refs,
                                     [&](const auto& reference) { return reference.sha256_hash == last_hash; });
        });
      }
      if (!recorded) std::this_thread::sleep_for(100ms);
    }
    const double recorded_after = std::chrono::duration<double>(Clock::now() - flood_end).count();
    const auto after = daemon->memory();
    daemon->stop();

    const double peak_mib = static_cast<double>(after.peak_resident_kib) / 1024;
    state.counters["writes"] = static_cast<double>(writes);
    state.counters["hwm_MiB"] = peak_mib;
    state.counters["rss_after_MiB"] = static_cast<double>(after.resident_kib) / 1024;
    state.counters["recorded"] = recorded ? 1 : 0;
    fmt::print("WRITE_FLOOD {} idle projects and one flooded: {} one-byte writes in {:.1f} s ({:.0f} per second) while "
               "its watcher hashed a {} GiB file; VmHWM {:.1f} MiB before the flood, {:.1f} MiB at its end, {:.1f} MiB "
               "in all (goal: under {:.0f} MiB); VmRSS {:.1f} MiB afterwards; the flooded file's last content {} "
               "{:.1f} s after the flood\n",
               idle_count, writes, flood_seconds, static_cast<double>(writes) / flood_seconds, busy_size >> 30,
               static_cast<double>(before.peak_resident_kib) / 1024,
               static_cast<double>(during.peak_resident_kib) / 1024, peak_mib, goal_mib,
               static_cast<double>(after.resident_kib) / 1024, recorded ? "recorded" : "NOT recorded", recorded_after);
    // Inverse sizes (how many such peaks fit in a GiB), so that higher is better: a ratio above 1
    // is under the goal.
    tallowmere_bench::report_ratio("write_flood_peak_vs_goal", 1024 / peak_mib, 1024 / goal_mib, "per GiB");
  }
}

// ---------------------------------------------------------------------------------------------
// 6. Concurrent status: 20 watched projects of 10,000 entries each; 30 clients that send their
// `Status` request at the same moment, against one request on its own. Peak memory is the
// service's VmHWM, reset just before each round.

// Clears the kernel's record of the process's peak resident set, so that VmHWM shows the peak
// of what follows; false when /proc does not allow it.
bool reset_peak_memory(pid_t pid) {
  std::FILE* clear = std::fopen(fmt::format("/proc/{}/clear_refs", pid).c_str(), "w");
  if (clear == nullptr) return false;
  const bool written = std::fputs("5", clear) >= 0;
  return std::fclose(clear) == 0 && written;
}

// One `Status` request over the control socket; its round trip in milliseconds, or -1 unless the
// reply lists `projects` projects that all have a last checkpoint.
double status_request(const fs::path& socket, int projects) {
  const auto start = Clock::now();
  core::UniqueFd fd = core::posix::unix_stream_socket();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fd || socket.native().size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  constexpr std::string_view request = "\"Status\"\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  std::string reply;
  char buffer[65536];
  for (ssize_t got; (got = ::recv(fd.get(), buffer, sizeof buffer, 0)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  const double elapsed = milliseconds(Clock::now() - start);
  int listed = 0;
  constexpr std::string_view checkpointed = "\"last_checkpoint_at\":\"";
  for (std::size_t at = 0; (at = reply.find(checkpointed, at)) != std::string::npos; at += checkpointed.size()) ++listed;
  return listed == projects && reply.ends_with("\n") ? elapsed : -1;
}

void concurrent_status(benchmark::State& state) {
  constexpr int project_count = 20;
  constexpr std::size_t entries = 10'000;
  constexpr int clients = 30;
  constexpr int rounds = 3;
  for (auto _ : state) {
    ServiceWorld world;
    const auto ledger = tallowmere_bench::service::synthetic_ledger(entries, world.contributor_id(), 23);
    for (int i = 0; i < project_count; ++i) world.add_project(fmt::format("Concurrent {:02}", i), &ledger);
    world.write_registry();
    auto daemon = start_service(state, world, 120s);
    if (!daemon) return;
    const fs::path socket = world.central_root() / "run" / "daemon.sock";

    // An untimed request first: page cache, the first connection thread.
    if (status_request(socket, project_count) < 0) {
      state.SkipWithError("status did not list every project with its checkpoint");
      return;
    }
    const double resident_mib = static_cast<double>(daemon->memory().resident_kib) / 1024;
    if (!reset_peak_memory(daemon->pid())) {
      state.SkipWithError("cannot reset the service's peak memory (/proc/<pid>/clear_refs)");
      return;
    }
    std::vector<double> single_ms;
    for (int r = 0; r < rounds; ++r) single_ms.push_back(status_request(socket, project_count));
    const double single_peak_mib = static_cast<double>(daemon->memory().peak_resident_kib) / 1024;

    std::vector<double> concurrent_ms;
    double concurrent_peak_mib = 0;
    for (int r = 0; r < rounds; ++r) {
      reset_peak_memory(daemon->pid());
      std::vector<double> round_ms(clients, -1);
      std::atomic<int> waiting = clients;
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
          // All clients are ready before any sends, so that the requests meet in the service.
          waiting.fetch_sub(1);
          while (waiting.load() > 0) std::this_thread::yield();
          round_ms[static_cast<std::size_t>(c)] = status_request(socket, project_count);
        });
      }
      for (auto& thread : threads) thread.join();
      concurrent_ms.insert(concurrent_ms.end(), round_ms.begin(), round_ms.end());
      concurrent_peak_mib = std::max(concurrent_peak_mib, static_cast<double>(daemon->memory().peak_resident_kib) / 1024);
    }
    const auto threads_after = daemon->memory().threads;
    daemon->stop();
    if (std::ranges::any_of(single_ms, [](double v) { return v < 0; }) ||
        std::ranges::any_of(concurrent_ms, [](double v) { return v < 0; })) {
      state.SkipWithError("a status request failed");
      return;
    }

    state.counters["single_peak_MiB"] = single_peak_mib;
    state.counters["concurrent_peak_MiB"] = concurrent_peak_mib;
    state.counters["single_ms"] = median(single_ms);
    state.counters["concurrent_p50_ms"] = median(concurrent_ms);
    // The service holds its watchers' projects before any request; the growth above that is what
    // the requests cost.
    fmt::print("CONCURRENT_STATUS {} projects x {} entries ({:.1f} MB of ledgers): VmRSS {:.1f} MiB before; one "
               "request at a time: VmHWM {:.1f} MiB (+{:.1f}), median {:.1f} ms; {} at once ({} rounds): VmHWM {:.1f} "
               "MiB (+{:.1f}; goal: under 3 x {:.1f}), latency median {:.1f} ms, p95 {:.1f} ms, max {:.1f} ms; {} "
               "threads after\n",
               project_count, entries, static_cast<double>(ledger.text.size() * project_count) / 1e6, resident_mib,
               single_peak_mib, single_peak_mib - resident_mib, median(single_ms), clients, rounds,
               concurrent_peak_mib, concurrent_peak_mib - resident_mib, single_peak_mib, median(concurrent_ms),
               percentile(concurrent_ms, 0.95), percentile(concurrent_ms, 1), threads_after);
    // Inverse peaks, so that higher is better: a ratio above 1 is under three times one request's.
    tallowmere_bench::report_ratio("concurrent_status_peak_vs_goal", 1024 / concurrent_peak_mib,
                                   1024 / (3 * single_peak_mib), "per GiB");
  }
}

BENCHMARK(save_to_checkpoint)
    ->ArgName("entries")
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(status_under_load)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(idle_cost)
    ->ArgNames({"entries", "missing"})
    ->Args({0, 0})
    ->Args({10'000, 0})
    ->Args({0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(save_storm)->ArgName("in_place")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(write_flood)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(concurrent_status)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

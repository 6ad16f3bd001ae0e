/*
 * Starts the service as a child with an empty signal mask and default handling for SIGINT,
 * SIGTERM, SIGPIPE and SIGCHLD, its standard output piped to a reader thread and standard error
 * appended to a file. The reader thread (pump) cuts the pipe's bytes into timestamped lines under
 * a mutex and wakes the waiters in wait_for, which re-test their condition on each batch of lines.
 * stop sends SIGINT, polls for the exit, then SIGKILLs and reaps; the destructor calls it before
 * joining the reader, since the pipe only reaches its end once the child is gone. Free functions
 * read per-process figures from /proc, and run_program runs a program to its end, collecting its
 * output and rusage.
 */
#include "daemon_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tallowmere_bench::service {
namespace {

namespace fs = std::filesystem;

// NULL-terminated views of `texts` for exec; valid while `texts` lives.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  // exec takes non-const char pointers but does not write through them, so the cast only satisfies
  // the signature.
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// A child with a clean signal state: the benchmark's own mask and dispositions (a harness may
// block or ignore SIGINT) must not decide whether the service can be stopped.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
    // An empty mask in the child, so a harness that blocks SIGINT cannot make stop's SIGINT stay
    // pending.
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    // Without these flags posix_spawn ignores the mask and default set stored above.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // Standard input from /dev/null, standard output into `out_fd`, standard error to `err_path`.
  void streams(int out_fd, const std::string& err_path) {
    // File actions run in the child in this order, so fd 1 is the pipe and fd 2 the appended file
    // before exec.
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on fd 1, so the child keeps the pipe end although the pipe was
    // made with O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    posix_spawn_file_actions_addopen(&actions_, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }

  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    auto args = c_strings(argv);
    auto env = c_strings(environment);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0] and returns the error number instead of setting
    // errno, hence strerror(error); argv must not be empty.
    const int error = posix_spawnp(&pid, argv.front().c_str(), &actions_, &attributes_, args.data(), env.data());
    if (error != 0) throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(error));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec on both ends: the child gets the write end only through its dup2, so the
    // read end sees the end of output once the child (and nothing else) has closed it.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

// Example: tv_sec 2 and tv_usec 500000 give 2.5 s.
double seconds_of(const timeval& value) { return static_cast<double>(value.tv_sec) + value.tv_usec / 1e6; }

}  // namespace

CpuTime process_cpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks; the fields after it do not.
  const auto close = text.rfind(')');
  // An unreadable or empty file, as for a process that is gone, yields zeros.
  if (close == std::string::npos) return {};
  // close + 2 skips the ")" and the blank after it.
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> tokens;
  for (std::string token; fields >> token;) tokens.push_back(token);
  // Fields 14 and 15 of the file (utime, stime); the first token after the name is field 3.
  if (tokens.size() < 13) return {};
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Field n sits at tokens[n - 3], so utime (14) is tokens[11] and stime (15) tokens[12]; ticks
  // become seconds, e.g. 250 ticks at 100 per second give 2.5 s.
  return CpuTime{std::stod(tokens[11]) / ticks, std::stod(tokens[12]) / ticks};
}

SchedulerTotals scheduler_totals(pid_t pid) {
  SchedulerTotals totals;
  std::error_code error;
  // The error_code overloads end the loop when the process or one of its threads vanishes, instead
  // of throwing.
  for (fs::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end; !error && task != end;
       task.increment(error)) {
    std::ifstream schedstat(task->path() / "schedstat");
    std::uint64_t run_nanoseconds = 0;
    // A thread that exits mid-loop adds nothing rather than failing the total.
    if (schedstat >> run_nanoseconds) totals.run_seconds += static_cast<double>(run_nanoseconds) / 1e9;
    std::ifstream status(task->path() / "status");
    for (std::string line; std::getline(status, line);) {
      // strtoull skips the blanks after the colon.
      const auto value = [&line] { return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10); };
      if (line.starts_with("voluntary_ctxt_switches:")) totals.wakeups += value();
      if (line.starts_with("nonvoluntary_ctxt_switches:")) totals.preemptions += value();
    }
  }
  return totals;
}

std::optional<std::uint64_t> bytes_read(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    // Only the first rchar line counts; a file that cannot be opened gives no lines and so
    // nullopt.
    if (line.starts_with("rchar:")) return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> notification_queue_limit() {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  std::uint64_t events = 0;
  if (limit >> events) return events;
  return std::nullopt;
}

DaemonProcess::DaemonProcess(const fs::path& program, const std::vector<std::string>& environment,
                             const fs::path& stderr_file) {
  Pipe out;
  SpawnSettings settings;
  settings.streams(out.write_end, stderr_file.string());
  // The program gets no arguments: argv holds just its path. If this throws, the Pipe and settings
  // destructors close both ends and no thread exists.
  pid_ = settings.spawn({program.string()}, environment);
  // The parent's copy of the write end must close, or the reader would never see the end of
  // output.
  out.close_write();
  const int read_end = out.read_end;
  // From here pump owns the read end; clearing it keeps Pipe's destructor from closing it twice.
  out.read_end = -1;
  reader_ = std::thread([this, read_end] { pump(read_end); });
}

DaemonProcess::~DaemonProcess() {
  // The child must be gone before join, since pump only returns once the child's end of the pipe
  // closes.
  stop(std::chrono::seconds(10));
  if (reader_.joinable()) reader_.join();
}

void DaemonProcess::pump(int fd) {
  std::string partial;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of output; any other read error also ends pumping.
    if (n <= 0) break;
    // All lines completed by one read share this timestamp.
    const auto at = Clock::now();
    partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::vector<OutputLine> complete;
    // Example: partial "ab\ncd" yields the line "ab", leaves start at 3, and the erase keeps "cd"
    // for the next read.
    for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
      complete.push_back(OutputLine{at, partial.substr(start, end - start)});
    }
    partial.erase(0, start);
    if (!complete.empty()) {
      std::lock_guard lock(mutex_);
      for (auto& line : complete) lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // Text after the last line feed still becomes a line once the output ends.
  if (!partial.empty()) lines_.push_back(OutputLine{Clock::now(), partial});
  output_ended_ = true;
  changed_.notify_all();
}

bool DaemonProcess::wait_for(const std::function<bool(const std::vector<OutputLine>&)>& condition,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The condition runs under mutex_, so it must not call lines() or line_count(), which lock the
    // same mutex.
    if (condition(lines_)) return true;
    if (output_ended_) return false;
    // Spurious wake-ups loop back; on timeout the condition gets one last look.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return condition(lines_);
  }
}

long DaemonProcess::wait_for_line(const std::string& needle, std::size_t from, std::size_t count,
                                  std::chrono::milliseconds timeout) {
  // Stays -1 when the wait times out or the output ends first; e.g. from 0 and count 20 give the
  // index of the 20th matching line.
  long found = -1;
  wait_for(
      [&](const std::vector<OutputLine>& lines) {
        std::size_t seen = 0;
        for (std::size_t i = from; i < lines.size(); ++i) {
          if (lines[i].text.find(needle) != std::string::npos && ++seen == count) {
            found = static_cast<long>(i);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::vector<OutputLine> DaemonProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t DaemonProcess::line_count() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

// Once reaped, the pid may belong to another process, so zeros are returned.
CpuTime DaemonProcess::cpu() const { return reaped_ ? CpuTime{} : process_cpu(pid_); }

Memory DaemonProcess::memory() const {
  Memory memory;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // /proc prints these in kB; strtoull stops at the unit.
    const auto value = [&line] { return static_cast<std::size_t>(std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10)); };
    if (line.starts_with("VmRSS:")) memory.resident_kib = value();
    if (line.starts_with("VmHWM:")) memory.peak_resident_kib = value();
    if (line.starts_with("Threads:")) memory.threads = value();
  }
  return memory;
}

bool DaemonProcess::stop(std::chrono::seconds grace) {
  // A second call, or one on a never-started process, reports the stored result without
  // signalling.
  if (reaped_ || pid_ <= 0) return exit_status_ == 0;
  ::kill(pid_, SIGINT);
  const auto deadline = Clock::now() + grace;
  int status = 0;
  for (;;) {
    // WNOHANG polling every 20 ms lets the grace deadline be checked.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reaped_ = true;
  // Death by a signal, including SIGINT left at its default, counts as -1 and so as not clean.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_status_ == 0;
}

ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  Pipe out;
  SpawnSettings settings;
  settings.streams(out.write_end, "/dev/null");
  ProgramRun run;
  const auto start = Clock::now();
  const pid_t pid = settings.spawn(argv, environment);
  out.close_write();
  char buffer[64 * 1024];
  // All output is drained before wait4, so a child that fills the pipe cannot block forever.
  for (;;) {
    const ssize_t n = ::read(out.read_end, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  rusage usage{};
  // wait4's rusage is the child's own CPU time, unlike /proc after the child is reaped.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // Wall time includes the spawn and the reading of all output.
  run.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.cpu = CpuTime{seconds_of(usage.ru_utime), seconds_of(usage.ru_stime)};
  return run;
}

}  // namespace tallowmere_bench::service

#include "ledger.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "posix.h"
#include "text.h"

namespace tallowmere_core {
namespace {

using namespace std::chrono_literals;

constexpr auto lock_retry_interval = 50ms;

// Ledger lines run to about a kilobyte; sizing the entries by half that spares the reallocations
// without a pass over the text to count its lines. Capacity never touched costs no memory.
constexpr std::size_t short_line_bytes = 512;

// Room for `count` entries. Filling a large fresh buffer faults in a page every 4 KiB, which
// costs more than writing the entries; asked for huge pages the kernel faults once per 2 MiB. It
// is only advice: without them the read is merely slower. Only a buffer of 32 MiB or more is
// advised, since glibc always maps one that large on its own and unmaps it when freed, so the
// advice never outlives it on memory the heap hands out again.
void reserve_entries(std::vector<LedgerEntry>& entries, std::size_t count) {
  entries.reserve(count);
  const std::size_t size = entries.capacity() * sizeof(LedgerEntry);
  if (size < std::size_t{32} << 20) return;
  posix::advise_huge_pages(entries.data(), size);
}

// Whether a line certainly is not blank and its first byte is ASCII: the lines a writer of this
// system produces all start with '{'. Others take the slow path of a UTF-8 check and the Unicode
// blank test.
bool starts_like_entry(std::string_view line) {
  if (line.empty()) return false;
  const auto c = static_cast<unsigned char>(line.front());
  return c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D);
}

}  // namespace

std::filesystem::path LedgerLock::lock_file_for(const std::filesystem::path& ledger_file) {
  std::filesystem::path lock_file = ledger_file;
  lock_file += ".lock";
  return lock_file;
}

std::expected<LedgerLock, CoreError> LedgerLock::acquire(const std::filesystem::path& ledger_file,
                                                     std::chrono::nanoseconds limit) {
  const std::filesystem::path lock_file = lock_file_for(ledger_file);
  auto opened = posix::open_regular_file(lock_file, O_WRONLY | O_CREAT, 0666);
  if (!opened) return std::unexpected(CoreError::io(lock_file, std::move(opened).error()));
  UniqueFd fd = std::move(opened->fd);

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (posix::retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) return LedgerLock(std::move(fd));
    const int error = errno;
    if (error != EWOULDBLOCK) return std::unexpected(CoreError::io(lock_file, error));
    if (std::chrono::steady_clock::now() - start >= limit) {
      // Read again so that the reported wait covers everything up to the moment of giving up.
      const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      return std::unexpected(core_error::LockTimeout{lock_file, waited});
    }
    std::this_thread::sleep_for(lock_retry_interval);
  }
}

LedgerLock& LedgerLock::operator=(LedgerLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

LedgerLock::~LedgerLock() { release(); }

void LedgerLock::release() noexcept {
  if (!fd_) return;
  // Closing would drop the lock anyway, but only once every duplicate of the descriptor is
  // closed; unlocking first frees it for the next writer at once. Nothing useful can be done
  // about a failed unlock: the close that follows ends the lock regardless.
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

namespace ledger {

LedgerLines::LedgerLines(std::filesystem::path path, UniqueFd fd, std::uint64_t size_hint)
    : path_(std::move(path)), owned_(std::move(fd)), fd_(owned_.get()), size_hint_(size_hint) {}

LedgerLines::LedgerLines(std::filesystem::path path, int fd, std::uint64_t size_hint, std::uint64_t begin,
                         std::optional<std::uint64_t> end)
    : path_(std::move(path)), fd_(fd), size_hint_(size_hint), offset_(begin), end_offset_(end) {}

LedgerLines LedgerLines::range(std::uint64_t begin, std::optional<std::uint64_t> end) const {
  const std::uint64_t stop = end.value_or(std::max(size_hint_, begin));
  return LedgerLines(path_, fd_, stop > begin ? stop - begin : 0, begin, end);
}

std::expected<std::uint64_t, CoreError> LedgerLines::line_start_after(std::uint64_t offset) const {
  char block[16 * 1024];
  for (;;) {
    const ssize_t n =
        posix::retry_on_eintr([&] { return ::pread(fd_, block, sizeof block, static_cast<off_t>(offset)); });
    if (n < 0) return std::unexpected(CoreError::io(path_, errno));
    if (n == 0) return offset;
    if (const void* feed = std::memchr(block, '\n', static_cast<std::size_t>(n))) {
      return offset + static_cast<std::uint64_t>(static_cast<const char*>(feed) - block) + 1;
    }
    offset += static_cast<std::uint64_t>(n);
    // A long line may run into a hole of a sparse file, which holds no line feed: skipped unread.
    const off_t data = ::lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0 && errno == ENXIO) return std::max(offset, size_hint_);
    if (data > static_cast<off_t>(offset)) offset = static_cast<std::uint64_t>(data);
  }
}

std::expected<LedgerLines, CoreError> LedgerLines::open(const std::filesystem::path& path) {
  auto opened = posix::open_regular_file(path, O_RDONLY);
  if (!opened) return std::unexpected(CoreError::io(path, std::move(opened).error()));
  return LedgerLines(path, std::move(opened->fd), opened->size);
}

std::expected<void, CoreError> LedgerLines::refill() {
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_) {
    // Small enough to stay in the processor's cache while its lines are read, which copying a
    // whole large file into fresh memory never does; it grows only for a longer line.
    constexpr std::size_t chunk = 128 * 1024;
    const std::size_t capacity = capacity_ == 0 ? chunk : capacity_ * 2;
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    if (end_ > 0) std::memcpy(buffer.get(), buffer_.get(), end_);
    buffer_ = std::move(buffer);
    capacity_ = capacity;
  }
  // Reads at an offset of its own, so that several ranges of one descriptor never move each other.
  std::size_t want = capacity_ - end_;
  if (end_offset_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *end_offset_ - std::min(*end_offset_, offset_)));
  const ssize_t n = want == 0 ? 0 : posix::retry_on_eintr([&] {
    return ::pread(fd_, buffer_.get() + end_, want, static_cast<off_t>(offset_));
  });
  if (n < 0) return std::unexpected(CoreError::io(path_, errno));
  if (n == 0) at_eof_ = true;
  end_ += static_cast<std::size_t>(n);
  offset_ += static_cast<std::uint64_t>(n);
  return {};
}

std::expected<bool, CoreError> LedgerLines::next(std::string_view& line) {
  overlong_ = false;
  for (;;) {
    const char* const start = buffer_.get() + begin_;
    const std::size_t available = end_ - begin_;
    const auto* feed =
        scanned_ < available ? static_cast<const char*>(std::memchr(start + scanned_, '\n', available - scanned_)) : nullptr;
    if (feed != nullptr) {
      const auto length = static_cast<std::size_t>(feed - start);
      line = std::string_view(start, length > 0 && feed[-1] == '\r' ? length - 1 : length);
      begin_ += length + 1;
      scanned_ = 0;
      terminated_ = true;
      cut_if_overlong(line);
      return true;
    }
    scanned_ = available;
    if (available > max_line_bytes) return skip_overlong(line);
    if (at_eof_) {
      if (available == 0) return false;
      line = std::string_view(start, available);
      begin_ = end_;
      scanned_ = 0;
      terminated_ = false;
      cut_if_overlong(line);
      return true;
    }
    if (auto filled = refill(); !filled) return std::unexpected(std::move(filled.error()));
  }
}

void LedgerLines::cut_if_overlong(std::string_view& line) {
  if (line.size() <= max_line_bytes) return;
  overlong_ = true;
  line = line.substr(0, overlong_head_bytes);
}

std::expected<bool, CoreError> LedgerLines::skip_overlong(std::string_view& line) {
  overlong_head_.assign(buffer_.get() + begin_, overlong_head_bytes);
  for (;;) {
    begin_ = end_ = scanned_ = 0;
    if (at_eof_) {
      terminated_ = false;
      break;
    }
    // A hole in a sparse file reads as zeros, which hold no line feed: skipped unread.
    const off_t data = ::lseek(fd_, static_cast<off_t>(offset_), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      at_eof_ = true;
      continue;
    }
    if (data > static_cast<off_t>(offset_)) offset_ = static_cast<std::uint64_t>(data);
    if (auto filled = refill(); !filled) return std::unexpected(std::move(filled.error()));
    if (const void* feed = std::memchr(buffer_.get(), '\n', end_)) {
      begin_ = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer_.get()) + 1;
      terminated_ = true;
      break;
    }
  }
  overlong_ = true;
  line = overlong_head_;
  return true;
}

namespace {

// How a read of one range of a ledger's lines went, judged line by line as read_ledger judges
// them. A read of the whole file is one range; a long ledger is read as several at once, each
// judged alone, and then the ranges are put together in order (`conclude`) into exactly what one
// read of the whole would have found.
struct RangeScan {
  // What ended the read of the range, at line `stop_line` (counted from 1 in the range).
  enum class Stop {
    none,                // every line of the range read
    failed,              // a read failed, or a line is not UTF-8: `error`
    malformed_overlong,  // a terminated line too long to keep: `message`
    malformed,           // a terminated line that does not read as an entry: `message`
    torn,                // the file's last line, unterminated, does not read: `message`, `raw_line`
  };
  Stop stop = Stop::none;
  std::uint64_t stop_line = 0;
  std::optional<CoreError> error;
  std::string message;
  std::string raw_line;
  // The failure that a read looking on past a malformed line for bytes that are not UTF-8 would
  // meet first in this range: after `stop_line`, and from the range's first line on.
  std::optional<CoreError> failure_after_stop;
  std::optional<CoreError> failure_anywhere;
  std::uint64_t lines = 0;  // lines read before the stop (all of them without one), blank ones included
};

CoreError not_utf8(const std::filesystem::path& path) {
  return CoreError::io(path, IoSource::from_message("stream did not contain valid UTF-8"));
}

// A writer that died mid-character leaves an unterminated last line ending inside one: a torn
// line, not a file in some other encoding. Every earlier line must be UTF-8 throughout.
bool utf8_as_written(const LedgerLines& lines, std::string_view line) {
  return lines.line_terminated() ? text::is_valid_utf8(line) : text::is_utf8_prefix(line);
}

// Reads on past the stop of `scan` to the end of the range, looking only for the first line that
// is not UTF-8 or a read that fails.
void look_past_stop(const std::filesystem::path& path, LedgerLines& lines, RangeScan& scan) {
  std::string_view rest;
  for (;;) {
    auto more = lines.next(rest);
    if (!more) {
      scan.failure_after_stop = std::move(more.error());
      return;
    }
    if (!*more) return;
    if (!utf8_as_written(lines, rest)) {
      scan.failure_after_stop = not_utf8(path);
      return;
    }
  }
}

// Reads every line of one range into the entries `sink` hands out. The sink's
// `reserve(size_hint)` hears the range's size once; `slot()` gives the entry the next line is read
// into, `keep()` takes it, `discard()` drops a failed read. A slot may be an entry read before:
// the reader sets every field a line holds, and whether a line reads never depends on what the
// slot held.
template <class Sink>
RangeScan scan_range(const std::filesystem::path& path, LedgerLines& lines, Sink& sink) {
  RangeScan scan;
  const auto stop_at = [&scan](RangeScan::Stop stop) {
    scan.stop = stop;
    scan.stop_line = scan.lines;
  };
  sink.reserve(lines.size_hint());
  std::string_view line;
  for (;;) {
    auto more = lines.next(line);
    if (!more) {
      scan.stop = RangeScan::Stop::failed;
      scan.stop_line = scan.lines + 1;
      scan.error = more.error();
      scan.failure_anywhere = std::move(more.error());
      return scan;
    }
    if (!*more) return scan;
    ++scan.lines;
    if (lines.overlong()) {
      scan.message = fmt::format("line is longer than {} bytes", LedgerLines::max_line_bytes);
      const bool head_readable = utf8_as_written(lines, line);
      if (!lines.line_terminated()) {
        stop_at(RangeScan::Stop::torn);
        scan.raw_line = text::lossy_utf8(line);
        if (!head_readable) scan.failure_anywhere = not_utf8(path);
        return scan;
      }
      stop_at(RangeScan::Stop::malformed_overlong);
      look_past_stop(path, lines, scan);
      scan.failure_anywhere = head_readable ? scan.failure_after_stop : std::optional(not_utf8(path));
      return scan;
    }
    // The file is checked for UTF-8 as its lines are read rather than in a pass of its own: a
    // line that reads as an entry is UTF-8 throughout, since the reader checks every byte of
    // its strings and allows nothing but ASCII outside them.
    if (!starts_like_entry(line)) {
      const bool whole = text::is_valid_utf8(line);
      if (!whole && !utf8_as_written(lines, line)) {
        stop_at(RangeScan::Stop::failed);
        scan.error = not_utf8(path);
        scan.failure_anywhere = scan.error;
        return scan;
      }
      if (whole && text::is_blank(line)) continue;
    }
    auto error = model::read_entry_line_into(line, sink.slot());
    if (!error) {
      sink.keep();
      continue;
    }
    sink.discard();
    // A file that is not UTF-8 anywhere is unreadable as a whole, which comes before any of its
    // lines being malformed; the lines before this one have been proven UTF-8 already.
    if (!utf8_as_written(lines, line)) {
      stop_at(RangeScan::Stop::failed);
      scan.error = not_utf8(path);
      scan.failure_anywhere = scan.error;
      return scan;
    }
    scan.message = error->to_string();
    // A writer that died mid-line leaves a file without its final line feed; only that last,
    // unterminated line may be torn.
    if (!lines.line_terminated()) {
      stop_at(RangeScan::Stop::torn);
      scan.raw_line = std::string(line);
      return scan;
    }
    stop_at(RangeScan::Stop::malformed);
    look_past_stop(path, lines, scan);
    scan.failure_anywhere = scan.failure_after_stop;
    return scan;
  }
}

// What the ranges of one file, read in order, come to: the number of the range and of the line
// the read ends at, and its outcome. `entries_before(i)` of a range must be read before the
// caller takes those of the ranges after.
struct Conclusion {
  std::size_t last_range = 0;  // the range the read ends in (its entries count, none after it)
  std::optional<TrailingIncomplete> trailing_incomplete;
};

std::expected<Conclusion, CoreError> conclude(const std::filesystem::path& path, std::vector<RangeScan>& ranges) {
  std::uint64_t line_base = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    RangeScan& scan = ranges[i];
    const std::uint64_t line = line_base + scan.stop_line;
    switch (scan.stop) {
      case RangeScan::Stop::none:
        line_base += scan.lines;
        continue;
      case RangeScan::Stop::failed:
        return std::unexpected(std::move(*scan.error));
      case RangeScan::Stop::malformed_overlong:
        return std::unexpected(core_error::MalformedLedgerLine{path, line, std::move(scan.message)});
      case RangeScan::Stop::torn:
        return Conclusion{i, TrailingIncomplete{line, std::move(scan.raw_line), std::move(scan.message)}};
      case RangeScan::Stop::malformed:
        // Bytes that are not UTF-8 anywhere after it make the whole file unreadable instead.
        if (scan.failure_after_stop) return std::unexpected(std::move(*scan.failure_after_stop));
        for (std::size_t later = i + 1; later < ranges.size(); ++later) {
          if (ranges[later].failure_anywhere) return std::unexpected(std::move(*ranges[later].failure_anywhere));
        }
        return std::unexpected(core_error::MalformedLedgerLine{path, line, std::move(scan.message)});
    }
  }
  return Conclusion{ranges.empty() ? 0 : ranges.size() - 1, std::nullopt};
}

// Keeps every entry, in file order.
struct EntryList {
  std::vector<LedgerEntry>& entries;
  // A guess from the size, bounded: a sparse or garbage file must not reserve gigabytes.
  void reserve(std::uint64_t size_hint) {
    constexpr std::uint64_t max_reserved_entries = std::uint64_t{1} << 20;
    reserve_entries(entries, static_cast<std::size_t>(std::min(size_hint / short_line_bytes + 1, max_reserved_entries)));
  }
  LedgerEntry& slot() { return entries.emplace_back(); }
  void keep() {}
  void discard() { entries.pop_back(); }
};

// Counts the entries of one range, keeping two of them: each line is read into the one that does
// not hold the last entry kept, so a line that fails half-read (a torn tail) never spoils it, and
// their strings are read into again rather than built and freed once per line. Only the fields
// every entry must have (timestamp and hash) are taken from them; optional ones a line leaves out
// may be an earlier line's. The hashes of the last few entries are kept too, for a marked position
// found to lie among them once the ranges before are counted.
struct EntryTally {
  static constexpr std::size_t kept_hashes = 8;

  std::optional<std::uint64_t> marked_position;  // within the range
  std::uint64_t count = 0;
  std::optional<std::string> marked_hash;
  std::array<LedgerEntry, 2> entries{};
  std::size_t next = 0;  // the one the next line is read into
  std::array<std::string, kept_hashes> recent_hashes{};  // entry n's at n % kept_hashes

  void reserve(std::uint64_t) {}
  LedgerEntry& slot() { return entries[next]; }
  void keep() {
    const std::string& hash = entries[next].entry_hash;
    if (marked_position == count) marked_hash = hash;
    recent_hashes[count % kept_hashes] = hash;
    ++count;
    next ^= 1;
  }
  void discard() {}
  const LedgerEntry& last() const { return entries[next ^ 1]; }
  // The hash of entry `position` of this range, when it is among the last few kept.
  std::optional<std::string> recent_hash(std::uint64_t position) const {
    if (position >= count || count - position > kept_hashes) return std::nullopt;
    return recent_hashes[position % kept_hashes];
  }
};

// Below this much a ledger is read as one range: threads cost more than they would save.
constexpr std::uint64_t min_bytes_per_range = std::uint64_t{4} << 20;
constexpr std::size_t max_ranges = 4;

// Where the ranges of a ledger of `size` bytes begin: at line starts, about evenly apart.
std::expected<std::vector<std::uint64_t>, CoreError> range_starts(const LedgerLines& lines, std::uint64_t size,
                                                                   std::uint64_t bytes_per_range) {
  const std::size_t wanted = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(size / std::max<std::uint64_t>(bytes_per_range, 1), 1, max_ranges));
  std::vector<std::uint64_t> starts{0};
  for (std::size_t i = 1; i < wanted; ++i) {
    auto start = lines.line_start_after(std::max(starts.back(), size / wanted * i));
    if (!start) return std::unexpected(std::move(start.error()));
    if (*start >= size) break;
    if (*start > starts.back()) starts.push_back(*start);
  }
  return starts;
}

}  // namespace

std::expected<LedgerReadResult, CoreError> read_ledger(const std::filesystem::path& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return LedgerReadResult{};
  auto lines = LedgerLines::open(path);
  if (!lines) return std::unexpected(std::move(lines.error()));
  LedgerReadResult result;
  EntryList sink{result.entries};
  std::vector<RangeScan> ranges;
  ranges.push_back(scan_range(path, *lines, sink));
  auto concluded = conclude(path, ranges);
  if (!concluded) return std::unexpected(std::move(concluded.error()));
  result.trailing_incomplete = std::move(concluded->trailing_incomplete);
  return result;
}

std::expected<LedgerSummary, CoreError> summarize_ledger(const std::filesystem::path& path,
                                                         std::optional<std::uint64_t> marked_position) {
  return summarize_ledger_in_ranges(path, marked_position, min_bytes_per_range);
}

std::expected<LedgerSummary, CoreError> summarize_ledger_in_ranges(const std::filesystem::path& path,
                                                                   std::optional<std::uint64_t> marked_position,
                                                                   std::uint64_t bytes_per_range) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return LedgerSummary{};
  auto lines = LedgerLines::open(path);
  if (!lines) return std::unexpected(std::move(lines.error()));
  auto starts = range_starts(*lines, lines->size_hint(), bytes_per_range);
  if (!starts) return std::unexpected(std::move(starts.error()));

  // Each range is read on a thread of its own but the first, which the caller's reads; a thread
  // the system refuses leaves its range to the caller too. The last range reads on to the end of
  // the file, as a read of the whole would.
  const std::size_t count = starts->size();
  const auto range_of = [&](std::size_t i) {
    return lines->range((*starts)[i], i + 1 < count ? std::optional((*starts)[i + 1]) : std::nullopt);
  };
  std::vector<RangeScan> ranges(count);
  std::vector<EntryTally> tallies(count);
  // The first range starts at the first entry, so its positions are the ledger's.
  tallies[0].marked_position = marked_position;
  const auto read_range = [&](std::size_t i) {
    LedgerLines range = range_of(i);
    ranges[i] = scan_range(path, range, tallies[i]);
  };
  // What a helper's read throws (memory running out) is thrown to the caller once every helper has
  // ended, as a read on the caller's thread would throw it.
  std::vector<std::exception_ptr> thrown(count);
  std::vector<std::thread> helpers;
  helpers.reserve(count - 1);
  std::size_t started = 1;
  try {
    for (; started < count; ++started) {
      helpers.emplace_back([&read_range, &thrown, started]() noexcept {
        try {
          read_range(started);
        } catch (...) {
          thrown[started] = std::current_exception();
        }
      });
    }
  } catch (const std::exception&) {
    // No thread to be had: the caller reads the rest itself.
  }
  try {
    for (std::size_t i = started; i < count; ++i) read_range(i);
    read_range(0);
  } catch (...) {
    thrown[0] = std::current_exception();
  }
  for (auto& helper : helpers) helper.join();
  for (const auto& exception : thrown)
    if (exception) std::rethrow_exception(exception);

  auto concluded = conclude(path, ranges);
  if (!concluded) return std::unexpected(std::move(concluded.error()));
  LedgerSummary summary;
  std::uint64_t first_of_range = 0;
  std::optional<std::size_t> last_with_entries;
  for (std::size_t i = 0; i <= concluded->last_range; ++i) {
    const EntryTally& tally = tallies[i];
    if (marked_position && *marked_position >= first_of_range && *marked_position < first_of_range + tally.count) {
      summary.marked_entry_hash = i == 0 ? tally.marked_hash : tally.recent_hash(*marked_position - first_of_range);
      if (!summary.marked_entry_hash) {
        // Further back in its range than the hashes kept: that range alone is read again.
        EntryTally again;
        again.marked_position = *marked_position - first_of_range;
        LedgerLines range = range_of(i);
        (void)scan_range(path, range, again);
        summary.marked_entry_hash = std::move(again.marked_hash);
      }
    }
    first_of_range += tally.count;
    if (tally.count > 0) last_with_entries = i;
  }
  summary.entry_count = first_of_range;
  if (last_with_entries) {
    const LedgerEntry& last = tallies[*last_with_entries].last();
    summary.last_timestamp_local = last.timestamp_local;
    summary.last_entry_hash = last.entry_hash;
  }
  summary.trailing_incomplete = std::move(concluded->trailing_incomplete);
  return summary;
}

}  // namespace ledger
}  // namespace tallowmere_core

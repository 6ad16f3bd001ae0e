#include "status_reads.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include <fcntl.h>

#include "durable_file.h"

namespace tallowmere_daemon::ipc {
namespace {

namespace fs = std::filesystem;
namespace posix = tallowmere_core::posix;
using tallowmere_core::CoreError;
using tallowmere_core::LedgerSummary;

// The stamp of the regular file at `file` now, looked at through a descriptor of it; none when
// no regular file can be opened there.
std::optional<posix::FileStamp> stamp_at(const fs::path& file) {
  auto opened = posix::open_regular_file(file, O_RDONLY);
  if (!opened) return std::nullopt;
  auto stamp = posix::stamp(opened->fd.get());
  if (!stamp) return std::nullopt;
  return *stamp;
}

}  // namespace

template <class Value>
const Value* StatusReads::KeptFiles<Value>::find(const fs::path& file, const posix::FileStamp& stamp) {
  auto found = current_.find(file);
  if (found == current_.end()) {
    auto earlier = earlier_.find(file);
    if (earlier == earlier_.end()) return nullptr;
    // Read again in this pass: it stays for the next.
    found = current_.insert(earlier_.extract(earlier)).position;
  }
  if (found->second.stamp == stamp) return &found->second.value;
  current_.erase(found);
  return nullptr;
}

template <class Value>
void StatusReads::KeptFiles<Value>::keep(const fs::path& file, const posix::FileStamp& stamp, const Value& value) {
  forget(file);
  try {
    current_.emplace(file, Kept<Value>{stamp, value});
  } catch (const std::bad_alloc&) {
    // Not kept: read again next time, which is all a missing entry costs.
  }
}

template <class Value>
void StatusReads::KeptFiles<Value>::forget(const fs::path& file) {
  current_.erase(file);
  earlier_.erase(file);
}

template <class Value>
void StatusReads::KeptFiles<Value>::begin_pass() {
  // What a pass that never ended kept is older than what this one will keep; both start as
  // earlier, the newer of two for one file winning.
  current_.merge(earlier_);
  earlier_ = std::move(current_);
  current_.clear();
}

template <class Value>
void StatusReads::KeptFiles<Value>::end_pass() {
  earlier_.clear();
}

void StatusReads::begin_pass() {
  texts_.begin_pass();
  ledgers_.begin_pass();
}

void StatusReads::end_pass() {
  texts_.end_pass();
  ledgers_.end_pass();
}

std::size_t StatusReads::kept() const { return texts_.size() + ledgers_.size(); }

std::chrono::system_clock::time_point StatusReads::now() const {
  return seams_.now ? seams_.now() : std::chrono::system_clock::now();
}

bool StatusReads::settled(const posix::FileStamp& stamp, std::chrono::system_clock::time_point read_began) {
  using namespace std::chrono;
  // A change after the read gets a time no earlier than the read's start, less one tick of the
  // file system's clock; a file last changed more than a tick before it shows such a change.
  const auto at = [](std::int64_t seconds_part, std::int64_t nanoseconds_part) {
    return sys_time<nanoseconds>(seconds(seconds_part) + nanoseconds(nanoseconds_part));
  };
  const auto last_change =
      std::max(at(stamp.mtime_seconds, stamp.mtime_nanoseconds), at(stamp.ctime_seconds, stamp.ctime_nanoseconds));
  return last_change + settle_margin < read_began;
}

std::expected<std::string, CoreError> StatusReads::text(const fs::path& file) {
  const auto read_began = now();
  // The file looked at is the file read: one descriptor for both.
  auto opened = posix::open_regular_file(file, O_RDONLY);
  if (!opened) {
    texts_.forget(file);
    return std::unexpected(CoreError::io(file, std::move(opened).error()));
  }
  const auto stamp = posix::stamp(opened->fd.get());
  if (stamp) {
    if (const std::string* kept = texts_.find(file, *stamp)) return *kept;
  }
  auto text = seams_.read_text ? seams_.read_text(file, std::move(*opened))
                               : tallowmere_core::durable_file::read_text_file(file, std::move(*opened));
  if (text && stamp && settled(*stamp, read_began) && text->size() <= max_kept_text_bytes) {
    texts_.keep(file, *stamp, *text);
  } else {
    texts_.forget(file);
  }
  return text;
}

std::expected<LedgerSummary, CoreError> StatusReads::ledger_summary(const fs::path& ledger_file) {
  const auto read_began = now();
  const auto before = stamp_at(ledger_file);
  if (before) {
    if (const LedgerSummary* kept = ledgers_.find(ledger_file, *before)) return *kept;
  }
  auto summary = seams_.summarize_ledger ? seams_.summarize_ledger(ledger_file)
                                         : tallowmere_core::ledger::summarize_ledger(ledger_file);
  // The ledger reader opens the path itself. The file it read is the one looked at before only
  // if that file still stands there afterwards, unchanged: moving a file away and back changes
  // its status-change time, and one replaced is another file.
  // A torn last line comes back whole; one that is large is not worth holding until it is repaired.
  const bool small = summary && (!summary->trailing_incomplete ||
                                 summary->trailing_incomplete->raw_line.size() <= max_kept_text_bytes);
  if (small && before && settled(*before, read_began) && stamp_at(ledger_file) == before) {
    ledgers_.keep(ledger_file, *before, *summary);
  } else {
    ledgers_.forget(ledger_file);
  }
  return summary;
}

}  // namespace tallowmere_daemon::ipc

/*
 * Throttles warnings about connections that closed without a request. ended, due and remaining
 * share the last line's time and the count held back, all under one mutex: ended prints or counts,
 * due flushes a count once the second is up, remaining flushes at a stop, and count_line formats
 * and resets.
 */
#include "requestless_connections.h"

#include <fmt/format.h>

namespace tallowmere_daemon::ipc {

std::optional<std::string> RequestlessConnections::ended(std::string_view own_warning) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = this->now();
  if (last_line_ && now - *last_line_ < interval) {
    ++not_shown_;
    return std::nullopt;
  }
  last_line_ = now;
  // With nothing held back, the connection's own warning stands as the line.
  if (not_shown_ == 0) return std::string(own_warning);
  // This one is no different from those counted: it joins their line rather than adding its own.
  ++not_shown_;
  return count_line();
}

std::optional<std::string> RequestlessConnections::due() {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = this->now();
  if (not_shown_ == 0 || (last_line_ && now - *last_line_ < interval)) return std::nullopt;
  last_line_ = now;
  return count_line();
}

std::optional<std::string> RequestlessConnections::remaining() {
  std::lock_guard lock(mutex_);
  if (not_shown_ == 0) return std::nullopt;
  return count_line();
}

std::optional<std::string> RequestlessConnections::count_line() {
  std::string line = fmt::format(
      "WARNING: {} more daemon control connection{} ended without a request (warned about once a second at most)",
      not_shown_, not_shown_ == 1 ? "" : "s");
  // Three held within the second, then one more after it, make one line of 4.
  not_shown_ = 0;
  return line;
}

}  // namespace tallowmere_daemon::ipc

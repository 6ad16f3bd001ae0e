#pragma once
// Connections that end without a request (a client that connects and hangs up, a port probe, a
// flood of them) are warned about at most once a second: the first like any failed connection,
// later ones as one line counting those not shown. Thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tallowmere_daemon::ipc {

class RequestlessConnections {
 public:
  using Clock = std::chrono::steady_clock;
  // No two lines closer together than this.
  static constexpr Clock::duration interval = std::chrono::seconds(1);

  // `clock` is read under the object's lock, so that the times it gives are taken in the order
  // they are used. Empty: the steady clock.
  explicit RequestlessConnections(std::function<Clock::time_point()> clock = {}) : clock_(std::move(clock)) {}

  // The line to print for one more connection that ended now without a request: `own_warning`
  // when the last line is a second old or more and none waits to be counted; the count of those
  // not shown, this one included, when some wait; none within the second (it is counted).
  std::optional<std::string> ended(std::string_view own_warning);
  // The count of connections not shown yet, once the second since the last line has passed; none
  // otherwise. For the server to look in at each new connection, so that a count does not wait
  // for the next connection without a request.
  std::optional<std::string> due();
  // The count of connections not shown yet, whatever the time (at a stop); none when there is none.
  std::optional<std::string> remaining();

 private:
  std::optional<std::string> count_line();
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

  const std::function<Clock::time_point()> clock_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_line_;
  std::uint64_t not_shown_ = 0;
};

}  // namespace tallowmere_daemon::ipc

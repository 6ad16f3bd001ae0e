// Warnings for connections that end without a request, driven through an injected clock: one line
// a second at most, and no count of connections not shown is ever dropped.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "requestless_connections.h"

namespace {

namespace ipc = tallowmere_daemon::ipc;
using Clock = ipc::RequestlessConnections::Clock;

// The text passed to every ended() call; each event that expects a warning of its own expects
// ended() to return this same text.
constexpr std::string_view kOwn = "WARNING: daemon control connection failed: failed to parse request: EOF while parsing a "
                                  "value at line 1 column 0";

// Builds the expected count line: exactly one connection takes the singular wording, so more(1)
// reads "1 more daemon control connection" and more(4) reads "4 more daemon control connections".
std::string more(int count) {
  return count == 1 ? "WARNING: 1 more daemon control connection ended without a request (warned about once a second at "
                      "most)"
                    : "WARNING: " + std::to_string(count) +
                          " more daemon control connections ended without a request (warned about once a second at "
                          "most)";
}

// Which call an event makes: Ended calls ended(kOwn), Due calls due(), and Stop calls remaining().
enum class Step { Ended, Due, Stop };

struct Event {
  Step step;
  // Milliseconds from the sequence's start, not from the previous event.
  int at_ms;
  // What the call must return, or nullopt where it must print nothing.
  std::optional<std::string> printed;
};

struct Sequence {
  const char* name;
  std::vector<Event> events;
};

TEST(RequestlessConnections, WarnsOnceASecondAndCountsTheRest) {
  // Traced through the first sequence: 0 ms warns on its own, and 100, 500 and 999 fall within its
  // second and are counted. At 1000 the second has passed, so that connection joins the count and
  // more(4) is printed. That line opens a new second, so 1500 and 1999 are counted and 2300 prints
  // more(3). The Stop at 2400 has nothing left to print. A connection at 1000 with nothing
  // counted, as in the last sequence, gets its own warning instead.
  const Sequence sequences[] = {
      {"a flood: the first as any failed connection, then a count a second",
       {{Step::Ended, 0, std::string(kOwn)},
        {Step::Ended, 100, std::nullopt},
        {Step::Ended, 500, std::nullopt},
        {Step::Ended, 999, std::nullopt},
        {Step::Ended, 1000, more(4)},
        {Step::Ended, 1500, std::nullopt},
        {Step::Ended, 1999, std::nullopt},
        {Step::Ended, 2300, more(3)},
        {Step::Stop, 2400, std::nullopt}}},
      {"the flood stops: its count comes with the next connection of any kind after the second",
       {{Step::Ended, 0, std::string(kOwn)},
        {Step::Ended, 200, std::nullopt},
        {Step::Ended, 300, std::nullopt},
        {Step::Due, 900, std::nullopt},
        {Step::Due, 1000, more(2)},
        {Step::Due, 5000, std::nullopt},
        {Step::Ended, 5100, std::string(kOwn)}}},
      {"the flood stops: its count comes at the latest when the server stops",
       {{Step::Ended, 0, std::string(kOwn)},
        {Step::Ended, 10, std::nullopt},
        {Step::Stop, 20, more(1)},
        {Step::Stop, 30, std::nullopt}}},
      {"a count line opens a second of its own",
       {{Step::Ended, 0, std::string(kOwn)},
        {Step::Ended, 10, std::nullopt},
        {Step::Due, 1500, more(1)},
        {Step::Ended, 2000, std::nullopt},
        {Step::Ended, 2499, std::nullopt},
        {Step::Ended, 2500, more(3)}}},
      {"connections a second or more apart each get their own warning",
       {{Step::Ended, 0, std::string(kOwn)},
        {Step::Ended, 1000, std::string(kOwn)},
        {Step::Due, 1500, std::nullopt},
        {Step::Ended, 60'000, std::string(kOwn)},
        {Step::Stop, 60'001, std::nullopt}}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    Clock::time_point now = Clock::now();
    const Clock::time_point start = now;
    // A new object per sequence, so no count carries over; the clock lambda holds now by
    // reference, so each assignment below moves the time the object reads.
    ipc::RequestlessConnections warnings([&now] { return now; });
    for (const Event& event : sequence.events) {
      now = start + std::chrono::milliseconds(event.at_ms);
      std::optional<std::string> printed;
      switch (event.step) {
        case Step::Ended:
          printed = warnings.ended(kOwn);
          break;
        case Step::Due:
          printed = warnings.due();
          break;
        case Step::Stop:
          printed = warnings.remaining();
          break;
      }
      // Both sides are optionals, so an unexpected line and a missing one fail alike; the message
      // names the event's time.
      EXPECT_EQ(printed, event.printed) << "at " << event.at_ms << " ms";
    }
  }
}

}  // namespace

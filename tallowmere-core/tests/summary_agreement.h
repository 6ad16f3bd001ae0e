#pragma once
// The summary of a ledger against the full read of it: read whole or in ranges of any size, it must
// agree on everything it reports (the count, the last timestamp and hash, the hash at a position,
// the torn tail) and on every failure, message for message.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ledger.h"

namespace tallowmere_core::ledger::summary_testing {

// Ranges this small split even a few short lines into several, the way a long ledger is split.
inline constexpr std::uint64_t range_sizes[] = {1, 40, 1000, 200'000};

inline void expect_summary_agrees(const std::filesystem::path& ledger) {
  const auto full = read_ledger(ledger);
  const auto check = [&](const std::string& how, const std::optional<std::uint64_t>& position,
                         const std::expected<LedgerSummary, CoreError>& summary) {
    SCOPED_TRACE(how);
    ASSERT_EQ(summary.has_value(), full.has_value()) << ledger;
    if (!full) {
      EXPECT_EQ(summary.error().message(), full.error().message());
      return;
    }
    EXPECT_EQ(summary->entry_count, full->entries.size());
    const auto last = full->entries.empty() ? std::nullopt : std::optional(full->entries.back().timestamp_local);
    EXPECT_EQ(summary->last_timestamp_local, last);
    const auto last_hash = full->entries.empty() ? std::nullopt : std::optional(full->entries.back().entry_hash);
    EXPECT_EQ(summary->last_entry_hash, last_hash);
    const auto marked = position && *position < full->entries.size()
                            ? std::optional(full->entries[*position].entry_hash)
                            : std::nullopt;
    EXPECT_EQ(summary->marked_entry_hash, marked);
    ASSERT_EQ(summary->trailing_incomplete.has_value(), full->trailing_incomplete.has_value());
    if (full->trailing_incomplete) {
      EXPECT_EQ(summary->trailing_incomplete->line_number, full->trailing_incomplete->line_number);
      EXPECT_EQ(summary->trailing_incomplete->raw_line, full->trailing_incomplete->raw_line);
      EXPECT_EQ(summary->trailing_incomplete->parse_error, full->trailing_incomplete->parse_error);
    }
  };
  check("whole, no position", std::nullopt, summarize_ledger(ledger));
  // The first entries, the last ones, one past the end, and one far back in a later range.
  const std::uint64_t count = full ? full->entries.size() : 2;
  for (const std::uint64_t position : {std::uint64_t{0}, std::uint64_t{1}, count / 2, count - std::min<std::uint64_t>(count, 1),
                                       count}) {
    check(fmt::format("whole, position {}", position), position, summarize_ledger(ledger, position));
    for (const std::uint64_t size : range_sizes) {
      check(fmt::format("ranges of {} bytes, position {}", size, position), position,
            summarize_ledger_in_ranges(ledger, position, size));
    }
  }
}

}  // namespace tallowmere_core::ledger::summary_testing

#pragma once
// What `Status` reads of the watched projects, kept from one request to the next: a pointer file,
// manifest, configuration or ledger that is still the file last read, with the same size and the
// same times, is not read again; anything else is read as a load reads it. Only the files of the
// last pass over the watched projects are kept.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "error.h"
#include "ledger.h"
#include "posix.h"
#include "project.h"

namespace tallowmere_daemon::ipc {

class StatusReads : public tallowmere_cli::project::SummaryReads {
 public:
  // A file whose last change is younger than this when it is read is not kept: a change within
  // the file system's time granularity (whole seconds on some, two on FAT) after the read could
  // leave size and times as they were.
  static constexpr std::chrono::seconds settle_margin{2};
  // Texts (and torn last ledger lines) larger than this are read each time rather than held: the
  // records are a few kilobytes.
  static constexpr std::size_t max_kept_text_bytes = std::size_t{1} << 20;

  // The reads themselves and the clock, replaceable for tests. Empty: durable_file::read_text_file,
  // ledger::summarize_ledger and the system clock.
  struct Seams {
    std::function<std::expected<std::string, tallowmere_core::CoreError>(const std::filesystem::path&,
                                                                          tallowmere_core::posix::RegularFile)>
        read_text;
    std::function<std::expected<tallowmere_core::LedgerSummary, tallowmere_core::CoreError>(const std::filesystem::path&)>
        summarize_ledger;
    std::function<std::chrono::system_clock::time_point()> now;
  };

  StatusReads() = default;
  explicit StatusReads(Seams seams) : seams_(std::move(seams)) {}

  // One pass over the watched projects: files kept from earlier passes and not read in this one
  // are let go when it ends. Not thread-safe: one pass at a time, on one thread.
  void begin_pass();
  void end_pass();

  std::expected<std::string, tallowmere_core::CoreError> text(const std::filesystem::path& file) override;
  std::expected<tallowmere_core::LedgerSummary, tallowmere_core::CoreError> ledger_summary(
      const std::filesystem::path& ledger_file) override;

  // How many files are kept now.
  std::size_t kept() const;

 private:
  template <class Value>
  struct Kept {
    tallowmere_core::posix::FileStamp stamp;
    Value value;
  };
  // What a file read in this pass or the one before gave.
  template <class Value>
  class KeptFiles {
   public:
    // The value kept for `file` when it was read with exactly this stamp.
    const Value* find(const std::filesystem::path& file, const tallowmere_core::posix::FileStamp& stamp);
    void keep(const std::filesystem::path& file, const tallowmere_core::posix::FileStamp& stamp, const Value& value);
    void forget(const std::filesystem::path& file);
    void begin_pass();
    void end_pass();
    std::size_t size() const { return current_.size() + earlier_.size(); }

   private:
    std::map<std::filesystem::path, Kept<Value>> current_;
    std::map<std::filesystem::path, Kept<Value>> earlier_;
  };

  std::chrono::system_clock::time_point now() const;
  // Whether a file with this stamp, read from `read_began` on, may be trusted to show any later
  // change in its stamp.
  static bool settled(const tallowmere_core::posix::FileStamp& stamp, std::chrono::system_clock::time_point read_began);

  Seams seams_;
  KeptFiles<std::string> texts_;
  KeptFiles<tallowmere_core::LedgerSummary> ledgers_;
};

}  // namespace tallowmere_daemon::ipc

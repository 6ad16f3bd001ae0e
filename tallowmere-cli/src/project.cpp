/*
 * Loads one project folder in a fixed order: checks that the pointer file is a regular file, reads
 * it for the work id, finds the central root, derives the central directory's paths, then loads
 * the manifest, the configuration and the ledger, stopping at the first failure with its chain.
 * The three public loads differ only in how they read. One reads text and the whole ledger afresh,
 * one reads text afresh and only summarises the ledger, and one goes through a caller's
 * SummaryReads. All pass through load_guarded, which turns running out of memory into an ordinary
 * failure naming the root.
 */
#include "project.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "durable_file.h"
#include "home.h"
#include "json/document.h"
#include "pointer.h"
#include "text.h"

namespace tallowmere_cli::project {
namespace {

namespace fs = std::filesystem;
using tallowmere_core::CoreError;
using tallowmere_core::text::display;

// The error is dropped, so a path that cannot be looked at counts as no regular file, and the load
// then reports "not a tallowmere project" rather than the system's error.
bool names_regular_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// As above, a central directory that cannot be looked at is reported as one that doesn't exist.
bool names_directory(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

// The work id is joined as a single component, which read_pointer_file has already vetted. For
// example, root /home/a/.tallowmere and work id w1 give
// /home/a/.tallowmere/projects/w1/manifest.json. central_root_check stays empty.
ProjectPaths paths_for(const fs::path& root, fs::path pointer_file, const fs::path& central_root,
                       const std::string& work_id) {
  ProjectPaths paths;
  paths.root = root;
  paths.pointer_file = std::move(pointer_file);
  paths.central_dir = central_root / "projects" / work_id;
  paths.manifest_file = paths.central_dir / "manifest.json";
  paths.config_file = paths.central_dir / "config.json";
  paths.ledger_file = paths.central_dir / "ledger.jsonl";
  paths.objects_dir = paths.central_dir / "objects";
  return paths;
}

// Reads a whole file as text, as durable_file::read_text_file does.
using TextReader = pointer::TextReader;

std::expected<std::string, CoreError> read_afresh(const fs::path& file) {
  return tallowmere_core::durable_file::read_text_file(file);
}

// A read failure keeps the reader's own error, while a parse failure becomes the Malformed kind
// naming the file; both go under "failed to load {file}".
template <class Record, class Malformed>
Result<Record> load_record(const fs::path& file, const TextReader& read_text) {
  const std::string context = fmt::format("failed to load {}", display(file));
  auto text = read_text(file);
  if (!text) return std::unexpected(ErrorChain(text.error()).context(context));
  auto record = tallowmere_core::json::read_document<Record>(*text);
  if (!record) return std::unexpected(ErrorChain(CoreError(Malformed{file, record.error().to_string()})).context(context));
  return std::move(*record);
}

struct ProjectRecords {
  ProjectPaths paths;
  tallowmere_core::WorkManifest manifest;
  tallowmere_core::ProjectConfig config;
};

// Every step of a load before the ledger.
Result<ProjectRecords> load_records(const fs::path& root, const TextReader& read_text) {
  fs::path pointer_file = root / ".tallowmere";
  // This is checked before any read, so a folder without a pointer file gets the init hint instead
  // of a read error.
  if (!names_regular_file(pointer_file)) {
    return std::unexpected(ErrorChain(fmt::format(
        "{0} is not a tallowmere project (run `tallowmere init --project {0} --contributor-name <name>` first)",
        display(root))));
  }

  auto pointer = pointer::read_pointer_file(pointer_file, read_text);
  if (!pointer) return std::unexpected(std::move(pointer.error()));

  // The central root is looked up only once the pointer file parsed, so a folder that is no
  // project fails without consulting the environment or home.
  auto central = central_root();
  if (!central) return std::unexpected(std::move(central.error()));

  ProjectPaths paths = paths_for(root, std::move(pointer_file), *central, pointer->work_id);
  // Checked on its own so that a missing central directory gets this explanation rather than a
  // bare failure to read the manifest inside it.
  if (!names_directory(paths.central_dir)) {
    return std::unexpected(ErrorChain(fmt::format(
        "{} points to tallowmere history at {} (work_id {}), but that central directory doesn't exist. This usually "
        "means ~/.tallowmere was moved, deleted, or wasn't restored along with this project folder from a backup. If "
        "you have an exported bundle for this project, verify it directly with `tallowmere verify --bundle <file>`.",
        display(paths.pointer_file), display(paths.central_dir), pointer->work_id)));
  }

  auto manifest =
      load_record<tallowmere_core::WorkManifest, tallowmere_core::core_error::MalformedManifest>(paths.manifest_file,
                                                                                                read_text);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  auto config =
      load_record<tallowmere_core::ProjectConfig, tallowmere_core::core_error::MalformedConfig>(paths.config_file,
                                                                                               read_text);
  if (!config) return std::unexpected(std::move(config.error()));

  return ProjectRecords{std::move(paths), std::move(*manifest), std::move(*config)};
}

// The records and then the ledger as `read_ledger_file` reads it, both ways failing alike.
template <class Project, class ReadLedger>
Result<Project> load_with(const fs::path& root, const TextReader& read_text, ReadLedger read_ledger_file) {
  auto records = load_records(root, read_text);
  if (!records) return std::unexpected(std::move(records.error()));
  // The ledger comes last, after both records loaded. Its failure is put under "failed to read
  // {ledger}", while the records' failures are put under "failed to load".
  auto ledger = read_ledger_file(records->paths.ledger_file);
  if (!ledger) {
    return std::unexpected(
        ErrorChain(ledger.error()).context(fmt::format("failed to read {}", display(records->paths.ledger_file))));
  }
  return Project{std::move(records->paths), std::move(records->manifest), std::move(records->config), std::move(*ledger)};
}

// Every read is bounded, but a ledger of millions of entries may still not fit: that is one
// project that cannot be loaded, and the caller (a rescan, a listing) goes on.
template <class Project, class ReadLedger>
Result<Project> load_guarded(const fs::path& root, const TextReader& read_text, ReadLedger read_ledger_file) {
  // Only std::bad_alloc is caught, from any step of the load; other exceptions pass through.
  try {
    return load_with<Project>(root, read_text, read_ledger_file);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ErrorChain("out of memory").context(fmt::format("failed to load {}", display(root))));
  }
}

}  // namespace

std::optional<std::string> central_root_setting() {
  // A value that is not valid UTF-8 counts as unset, so central_root falls back to the home
  // directory instead of failing.
  if (const char* configured = std::getenv("TALLOWMERE_HOME");
      configured != nullptr && tallowmere_core::text::is_valid_utf8(configured)) {
    return std::string(configured);
  }
  return std::nullopt;
}

Result<fs::path> central_root() {
  if (auto configured = central_root_setting()) return fs::path(*configured);
  if (auto home = tallowmere_core::home::home_dir()) return *home / ".tallowmere";
  return std::unexpected(ErrorChain("could not determine the current user's home directory"));
}

Result<LoadedProject> load_project(const fs::path& root) {
  return load_guarded<LoadedProject>(root, read_afresh, tallowmere_core::ledger::read_ledger);
}

Result<ProjectSummary> load_project_summary(const fs::path& root) {
  return load_guarded<ProjectSummary>(root, read_afresh, [](const fs::path& ledger_file) {
    return tallowmere_core::ledger::summarize_ledger(ledger_file);
  });
}

// `reads` is used only during this call; both the text reads and the ledger summary go through it,
// in the same order as the other loads.
Result<ProjectSummary> load_project_summary(const fs::path& root, SummaryReads& reads) {
  return load_guarded<ProjectSummary>(
      root, [&reads](const fs::path& file) { return reads.text(file); },
      [&reads](const fs::path& ledger_file) { return reads.ledger_summary(ledger_file); });
}

}  // namespace tallowmere_cli::project

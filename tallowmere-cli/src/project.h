#pragma once
// Finding the central root and loading one project from disk: its pointer file, central
// directory, manifest, configuration and ledger. Loading reads only; it writes and locks nothing.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error_chain.h"
#include "ledger.h"
#include "model.h"

namespace tallowmere_cli {

// Asked right before the project's history is written: success while the central root at its
// path is still the folder the process locked, else why nothing may be written there.
using CentralRootCheck = std::function<Status()>;

struct ProjectPaths {
  std::filesystem::path root;          // the project folder exactly as given
  std::filesystem::path pointer_file;  // root / ".tallowmere"
  std::filesystem::path central_dir;   // <central root>/projects/<work id>
  std::filesystem::path manifest_file;
  std::filesystem::path config_file;
  std::filesystem::path ledger_file;
  std::filesystem::path objects_dir;
  // The paths above are names under the central root; a service that locked the root sets this
  // (a load leaves it empty: nothing to check) so that whoever writes through these names asks it.
  CentralRootCheck central_root_check;
};

struct LoadedProject {
  ProjectPaths paths;
  tallowmere_core::WorkManifest manifest;
  tallowmere_core::ProjectConfig config;
  tallowmere_core::LedgerReadResult ledger;
};

// A loaded project whose ledger was only counted: what a listing needs of a project, in memory
// that does not grow with its history.
struct ProjectSummary {
  ProjectPaths paths;
  tallowmere_core::WorkManifest manifest;
  tallowmere_core::ProjectConfig config;
  tallowmere_core::LedgerSummary ledger;
};

namespace project {

// TALLOWMERE_HOME when set and valid Unicode (taken as it stands), else <home>/.tallowmere with
// home from HOME (when not empty) or the password database.
Result<std::filesystem::path> central_root();
// The TALLOWMERE_HOME value that central_root() takes, when it takes one: what a process started
// without this environment (a launchd agent) does not have.
std::optional<std::string> central_root_setting();

// Loads the project whose folder is `root`; the first failing step ends the load with its chain,
// and running out of memory ends it with "failed to load {root}: out of memory".
Result<LoadedProject> load_project(const std::filesystem::path& root);
// The same load with the ledger summarised rather than kept; it fails wherever load_project
// fails, with the same chain, and also when memory runs out on the way (never throwing).
Result<ProjectSummary> load_project_summary(const std::filesystem::path& root);

// How a summary load reads its files, for a caller that keeps what it read between loads: the
// pointer file, the manifest and the configuration whole as text, the ledger counted. Each must
// give what durable_file::read_text_file and ledger::summarize_ledger give for the file as it is.
class SummaryReads {
 public:
  virtual ~SummaryReads() = default;
  virtual std::expected<std::string, tallowmere_core::CoreError> text(const std::filesystem::path& file) = 0;
  virtual std::expected<tallowmere_core::LedgerSummary, tallowmere_core::CoreError> ledger_summary(
      const std::filesystem::path& ledger_file) = 0;
};
// load_project_summary with every file read through `reads`; the steps, results and chains are
// the same.
Result<ProjectSummary> load_project_summary(const std::filesystem::path& root, SummaryReads& reads);

}  // namespace project
}  // namespace tallowmere_cli

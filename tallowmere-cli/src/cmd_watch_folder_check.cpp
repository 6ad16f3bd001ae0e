/*
 * Decides whether the folder standing at a watched project's path is that project's, by reading
 * its pointer file through the folder's open descriptor and comparing the work id it names.
 * foreign_folder_finding turns any mismatch into a phrase for a console line. ProjectFolderCheck
 * keeps the last such finding and when it was first seen, and warns once per distinct finding.
 * Accepting a folder clears that state and, if a warning was printed, says that watching goes on.
 */
#include "cmd_watch_folder_check.h"

#include <cerrno>

#include <fmt/format.h>

#include "console.h"
#include "pointer.h"
#include "posix.h"
#include "text.h"

namespace tallowmere_cli::cmd_watch {

namespace fs = std::filesystem;
using tallowmere_core::text::display;
using tallowmere_core::text::escape_control;

namespace {

// operator() tests a finding for this prefix to warn at once instead of after the grace period.
constexpr std::string_view names_prefix = "its pointer file names work id ";
// Not a finding about a folder: nothing stands at the path.
constexpr std::string_view nothing_there = "";

}  // namespace

std::optional<std::string> foreign_folder_finding(const fs::path& folder, int folder_fd, const std::string& work_id) {
  // Read through the folder held open: the pointer file judged is the one of the folder that is
  // then watched and read.
  const tallowmere_core::posix::FileAt pointer_file{folder_fd, fs::path(pointer::file_name),
                                                    folder / pointer::file_name};
  // A probe failure other than ENOENT falls through to the read, whose error becomes the "cannot
  // be read" finding.
  if (auto there = tallowmere_core::posix::probe(pointer_file); !there) {
    const auto* io = there.error().get<tallowmere_core::core_error::Io>();
    // A dangling link counts as none, as it does when the project is loaded.
    if (io != nullptr && io->source.os_error == ENOENT) return std::string("it has no pointer file .tallowmere");
  }
  auto pointer = pointer::read_pointer_file(pointer_file);
  if (!pointer) return "its pointer file cannot be read: " + escape_control(pointer.error().one_line());
  if (pointer->work_id == work_id) return std::nullopt;
  return fmt::format("{}{}", names_prefix, escape_control(pointer->work_id));
}

bool ProjectFolderCheck::operator()(const fs::path& folder, int folder_fd, Clock::time_point now) {
  // A negative descriptor means no folder stands at the path, and leads to the "no longer at"
  // warning.
  auto finding = folder_fd < 0 ? std::optional<std::string>(nothing_there)
                               : foreign_folder_finding(folder, folder_fd, work_id_);
  if (!finding) {
    if (reported_) {
      console::out(fmt::format("{} holds project {} again; watching goes on", display(shown_root_),
                               escape_control(work_id_)));
    }
    finding_.reset();
    said_ = false;
    reported_ = false;
    return true;
  }
  // An unchanged finding keeps its first-seen time, so repeated calls count toward the grace
  // period. For example, with no pointer file first seen at t=0, a call at 1.5s stays silent and a
  // call at 2s warns.
  if (finding != finding_) {
    finding_ = std::move(finding);
    found_at_ = now;
    at_once_ = finding_->starts_with(names_prefix);
    said_ = false;
  }
  if (!said_ && (at_once_ || now - found_at_ >= unfinished_folder_grace)) {
    said_ = true;
    reported_ = true;
    if (*finding_ == nothing_there) {
      console::err(fmt::format("WARNING: project {} is no longer at {} (moved, renamed or deleted): its saves are "
                               "not recorded until a folder holding its pointer file stands there again, or the "
                               "registry names its new place and the service rescans",
                               escape_control(work_id_), display(shown_root_)));
    } else {
      console::err(fmt::format("WARNING: {} does not hold project {} now: {}; nothing there is recorded until the "
                               "project's own folder is back at that path",
                               display(shown_root_), escape_control(work_id_), *finding_));
    }
  }
  // Every refused folder is rejected, including one still within its grace period.
  return false;
}

}  // namespace tallowmere_cli::cmd_watch

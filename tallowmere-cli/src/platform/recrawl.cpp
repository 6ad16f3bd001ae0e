#include "platform/file_watcher.h"

#include <algorithm>

#include "posix.h"

namespace tallowmere_cli::platform {

namespace fs = std::filesystem;

ChangeEvent recrawl(const fs::path& folder, int folder_fd) {
  ChangeEvent event{EventKind::Any, {}};
  if (folder_fd < 0) return event;
  // Listed through the descriptor, not the path: the path may lead to another folder by now.
  auto names = tallowmere_core::posix::regular_file_names(folder_fd);
  if (!names) return event;
  event.paths.reserve(names->size());
  for (const std::string& name : *names) event.paths.push_back(folder / name);
  std::sort(event.paths.begin(), event.paths.end());
  return event;
}

}  // namespace tallowmere_cli::platform

#pragma once
// Service mode: the supervisor that keeps one watcher thread per watch-enabled project.
#include <atomic>
#include <chrono>
#include <memory>

#include "error_chain.h"
#include "flag.h"
#include "project.h"

namespace tallowmere_daemon {

// Runs the supervisor on the calling thread until `running` turns false, then stops and joins
// every thread it started. `central_root_check` (when set) is asked before every rescan and every
// write of a watcher.
void run_with_rescan_interval(tallowmere_cli::SharedFlag running,
                              tallowmere_cli::CentralRootCheck central_root_check = {});

// Service mode: the lock on the central root, the Ctrl-C handler, the banner, the supervisor,
// "Stopped.". The exit status is 0, or 1 when the service ended because another took its central
// root over (said on its ERROR line).
tallowmere_cli::Result<int> run_daemon();

}  // namespace tallowmere_daemon

#include "lib.h"

#include <csignal>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "central_root_lock.h"
#include "console.h"
#include "posix.h"
#include "project.h"
#include "supervisor.h"

namespace tallowmere_daemon {

void run_with_rescan_interval(tallowmere_cli::SharedFlag running, tallowmere_cli::CentralRootCheck central_root_check) {
  supervisor::State state;
  supervisor::Options options;
  options.central_root_check = std::move(central_root_check);
  supervisor::run(running, options, state);
}

namespace {

// SIGINT is blocked in every thread and taken synchronously by one thread of its own, so the
// signal context does nothing at all and the flag is cleared from ordinary code.
tallowmere_cli::Status install_ctrl_c_handler(const tallowmere_cli::SharedFlag& running) {
  static std::atomic<bool> installed{false};
  const auto fail = [](std::string cause) {
    return std::unexpected(tallowmere_cli::ErrorChain(std::move(cause)).context("failed to install Ctrl-C handler"));
  };
  if (installed.exchange(true)) return fail("Ctrl-C signal handler already registered");
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &interrupt, nullptr) != 0) return fail("Unexpected system error");
  // A shell starts background jobs with SIGINT ignored, and an ignored signal may be dropped
  // before sigwait can take it; the service must stop on Ctrl-C however it was started. Blocked
  // first, so that a Ctrl-C in between stays pending instead of ending the process.
  if (std::signal(SIGINT, SIG_DFL) == SIG_ERR) {
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    return fail("Unexpected system error");
  }
  try {
    std::thread([running, interrupt] {
      tallowmere_core::posix::name_this_thread("ctrl-c");
      while (true) {
        int signal_number = 0;
        if (sigwait(&interrupt, &signal_number) == 0 && signal_number == SIGINT) running->exchange(false);
      }
    }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    return fail("Unexpected system error");
  }
  return {};
}

}  // namespace

tallowmere_cli::Result<int> run_daemon() {
  auto root = tallowmere_cli::project::central_root();
  if (!root) return std::unexpected(std::move(root.error()));
  auto running = std::make_shared<tallowmere_cli::Flag>(true);
  auto root_lock = CentralRootLock::take(*root, running);
  if (!root_lock) return std::unexpected(std::move(root_lock.error()));
  if (auto installed = install_ctrl_c_handler(running); !installed) return std::unexpected(std::move(installed.error()));
  tallowmere_cli::console::out(
      "tallowmere-daemon starting (rescans the project registry every 5 minutes). Press Ctrl-C to stop.");
  run_with_rescan_interval(running, [lock = *root_lock] { return lock->check(); });
  tallowmere_cli::console::out("Stopped.");
  // Ended like a Ctrl-C, but a service that gave its root up to another did not stop by request.
  return (*root_lock)->given_up() ? 1 : 0;
}

}  // namespace tallowmere_daemon

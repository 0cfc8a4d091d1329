#include "capture/pml_fault_guard.h"

#include <signal.h>

#include <cstring>
#include <mutex>

namespace pml_fault {

namespace {

// The innermost guarded region of each thread.
thread_local Scope* innermost = nullptr;

// The action that was installed before ours, to pass other faults on to.
struct sigaction previous_action;

void on_bus_error(int signal, siginfo_t* info, void* context) {
    const auto* address = static_cast<const uint8_t*>(info->si_addr);
    for (Scope* s = innermost; s != nullptr; s = s->outer)
        if (address >= s->lo && address < s->hi) siglongjmp(s->resume, 1);
    // Not ours: the handler before ours takes it.
    if (previous_action.sa_flags & SA_SIGINFO) {
        if (previous_action.sa_sigaction) return previous_action.sa_sigaction(signal, info, context);
    } else if (previous_action.sa_handler == SIG_IGN) {
        return;
    } else if (previous_action.sa_handler != SIG_DFL) {
        return previous_action.sa_handler(signal);
    }
    // The default action: ends the process once this handler returns and
    // the read faults again.
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &fallback, nullptr);
}

void install() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_action);
}

}  // namespace

void enter(Scope& scope, const uint8_t* data, int64_t size) {
    static std::once_flag installed;
    std::call_once(installed, install);
    scope.lo = data;
    scope.hi = data + (size > 0 ? size : 0);
    scope.outer = innermost;
    innermost = &scope;
}

void leave(Scope& scope) { innermost = scope.outer; }

}  // namespace pml_fault

#include "capture/pml_fault_guard.h"

#include <signal.h>

#include <cstring>
#include <mutex>

namespace pml_fault {

namespace {

// The innermost guarded region of each thread.
thread_local Scope* innermost = nullptr;

// The action that was installed before ours, to pass other faults on to.
// Written only while our handler is not installed (under install_lock), so
// the handler never sees it half written.
struct sigaction previous_action;
std::mutex install_lock;

void restore_default() {
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &fallback, nullptr);
}

// Runs in signal context: it reads the thread's chain of scopes (written by
// this thread only, between its reads) and previous_action, and calls only
// siglongjmp and sigaction, both async-signal-safe.
void on_bus_error(int signal, siginfo_t* info, void* context) {
    const auto* address = static_cast<const uint8_t*>(info->si_addr);
    for (Scope* s = innermost; s != nullptr; s = s->outer)
        if (address >= s->lo && address < s->hi) siglongjmp(s->resume, 1);
    // Not ours: the handler before ours takes it.
    if (previous_action.sa_flags & SA_SIGINFO) {
        if (previous_action.sa_sigaction) return previous_action.sa_sigaction(signal, info, context);
    } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
        return previous_action.sa_handler(signal);
    }
    // The default action, also when the fault was to be ignored: a bus
    // error of a read cannot be ignored (returning repeats the read and the
    // fault forever), so the process ends once this handler returns and the
    // read faults again.
    restore_default();
}

bool ours_installed() {
    struct sigaction current;
    sigaction(SIGBUS, nullptr, &current);
    return (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_bus_error;
}

// Installs the handler unless it is the one in place, keeping the one it
// replaces: also when another handler was installed after ours (say, by a
// crash reporter), which then takes the faults that are not ours.
void install() {
    std::lock_guard<std::mutex> lock(install_lock);
    if (ours_installed()) return;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, nullptr, &previous_action);
    sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

void enter(Scope& scope, const uint8_t* data, int64_t size) {
    // Checked at every guarded call: a handler installed since would
    // otherwise take the faults the guard is there for.
    if (!ours_installed()) install();
    scope.lo = data;
    scope.hi = data + (size > 0 ? size : 0);
    scope.outer = innermost;
    innermost = &scope;
}

void leave(Scope& scope) { innermost = scope.outer; }

}  // namespace pml_fault

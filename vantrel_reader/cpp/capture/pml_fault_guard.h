// Reads of a mapped capture that survive the file being cut under them.
//
// When a mapped file shrinks (a copy still in progress, a log rotated), a
// read of a page past its new end raises SIGBUS, which would end the
// process. Code that reads a mapping runs inside read_guarded(): a bus
// error at an address inside that mapping, on that thread, returns to the
// guard, which throws MappingCut. Any other SIGBUS goes to the handler that
// was installed before (by default, or when it was ignored, the process
// ends, as it would have without a handler).
//
// The handler is the one piece of process-wide state of the reader: signals
// are delivered per process. Each guarded call checks that it is still the
// installed one and installs it again in front of one installed since.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <stdexcept>

// A read of the mapping hit a page the file no longer has.
class MappingCut : public std::runtime_error {
public:
    MappingCut() : std::runtime_error("capture file changed while reading") {}
};

namespace pml_fault {

// One guarded region on one thread; guards nest.
struct Scope {
    const uint8_t* lo;
    const uint8_t* hi;
    Scope* outer;
    sigjmp_buf resume;
};

// Installs the handler (once) and makes `scope` the thread's innermost.
void enter(Scope& scope, const uint8_t* data, int64_t size);
// Makes the scope's outer one the thread's innermost again.
void leave(Scope& scope);

}  // namespace pml_fault

// Runs f(); throws MappingCut when a read of [data, data + size) inside it
// faults. f must not hold resources a jump out of it would leak beyond a
// discarded result: the code between the fault and the guard is skipped.
template <class F>
void read_guarded(const uint8_t* data, int64_t size, F&& f) {
    pml_fault::Scope scope;
    pml_fault::enter(scope, data, size);
    if (sigsetjmp(scope.resume, 1) != 0) {
        pml_fault::leave(scope);
        throw MappingCut();
    }
    try {
        f();
    } catch (...) {
        pml_fault::leave(scope);
        throw;
    }
    pml_fault::leave(scope);
}

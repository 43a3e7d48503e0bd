#pragma once
// The process's SIGSEGV handler for interpreter images restored in the fallback mode (image.h):
// their image pages are read-only until an evaluation writes one, and the write fault is how the
// heap learns which pages to copy back.
//
// Contract:
// - Installed once per process, before the first job: the service's start-up calls
//   InstallImageFaultHandler (app/injector.cpp); any other program (a test, a benchmark) gets it
//   from its first fallback heap. It is never installed again, and never over a handler that
//   another part of the process installed after it: a heap registered then gets no slot, and the
//   pool builds it in another mode.
// - In the signal it reads only the registered heaps (a fixed table of atomic pointers) and calls
//   ImageHeap::CatchWrite, which is async-signal-safe; each heap is written by one evaluation at
//   a time (its owner), so a page fault on it comes from that thread.
// - A fault that is not a write to a protected image page goes to the handler that was in place
//   before this one was installed, when there was one. Otherwise one line goes to standard error
//   ("SIGSEGV outside the script images ...") and the process ends with SIGSEGV: a fault of the
//   program by running its instruction again with the default action, a SIGSEGV sent by another
//   process (kill) by raising it again. The handler is never disarmed while the process goes on.
// - It runs on the faulting thread's stack (no alternate stack): a stack overflow ends the process
//   as it would without the handler.

namespace platform::script {

class ImageHeap;

// Installs the handler unless it is installed already. False when it cannot be: SIGSEGV already
// has another handler that a part of the process installed after this one was first asked for, or
// sigaction failed.
bool InstallImageFaultHandler();

// Registers `heap`, whose CatchWrite the handler then asks, installing the handler first if
// needed. The heap's slot, or -1: the handler is not (or no longer) the process's, or every slot
// is taken.
int RegisterFaultHeap(ImageHeap* heap);
void UnregisterFaultHeap(int slot);

}  // namespace platform::script

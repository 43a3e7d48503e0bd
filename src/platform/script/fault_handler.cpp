#include "platform/script/fault_handler.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/script/image.h"

namespace platform::script {
namespace {

// The pool's heaps at their bound, and the heaps that tests build beside the pool.
constexpr int kFaultSlots = kMaxImageHeapsBound + 64;
std::atomic<ImageHeap*> fault_heaps[kFaultSlots];
// What SIGSEGV did before the handler was installed; read in the signal, written once before.
struct sigaction previous_segv;
std::mutex install_mu;  // guards installing the handler
bool installed = false;

// Appends `value` in base `base` to `out` (at `at`); async-signal-safe.
void Append(char* out, std::size_t& at, std::size_t size, std::uintptr_t value, unsigned base) {
  char digits[32];
  std::size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0 && n < sizeof digits);
  while (n > 0 && at + 1 < size) out[at++] = digits[--n];
}

void AppendText(char* out, std::size_t& at, std::size_t size, const char* text) {
  while (*text && at + 1 < size) out[at++] = *text++;
}

// One line on standard error about a fault that ends the process; async-signal-safe.
void WriteFaultLine(const siginfo_t* info) {
  char line[256];
  std::size_t at = 0;
  const bool sent = info->si_code <= 0;
  AppendText(line, at, sizeof line, "SIGSEGV outside the script images (");
  if (sent) {
    AppendText(line, at, sizeof line, "sent by process ");
    Append(line, at, sizeof line, static_cast<std::uintptr_t>(info->si_pid), 10);
  } else {
    AppendText(line, at, sizeof line, "code ");
    Append(line, at, sizeof line, static_cast<std::uintptr_t>(info->si_code), 10);
    AppendText(line, at, sizeof line, ", address 0x");
    Append(line, at, sizeof line, reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
  }
  AppendText(line, at, sizeof line, "): the process ends with it\n");
  ssize_t ignored = write(STDERR_FILENO, line, at);
  (void)ignored;
}

void OnSegv(int sig, siginfo_t* info, void* uc) {
  const int saved = errno;
  if (info->si_code == SEGV_ACCERR) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (std::atomic<ImageHeap*>& slot : fault_heaps) {
      ImageHeap* heap = slot.load(std::memory_order_acquire);
      if (heap && heap->CatchWrite(address)) {
        errno = saved;
        return;
      }
    }
  }
  // Not a write to an image: the handler that was there before ours takes it, if there was one.
  if (previous_segv.sa_flags & SA_SIGINFO) {
    errno = saved;
    previous_segv.sa_sigaction(sig, info, uc);
    return;
  }
  if (previous_segv.sa_handler != SIG_DFL && previous_segv.sa_handler != SIG_IGN) {
    errno = saved;
    previous_segv.sa_handler(sig);
    return;
  }
  // Otherwise the process ends with the signal, as it would have without us.
  WriteFaultLine(info);
  signal(sig, SIG_DFL);
  // A fault of the program happens again when the instruction runs again; one sent by another
  // process must be sent again (it is delivered once this handler returns).
  if (info->si_code <= 0) raise(sig);
  errno = saved;
}

bool IsOurs(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == OnSegv;
}

}  // namespace

bool InstallImageFaultHandler() {
  std::lock_guard lock(install_mu);
  struct sigaction current {};
  if (sigaction(SIGSEGV, nullptr, &current) != 0) return false;
  if (installed) return IsOurs(current);
  struct sigaction sa {};
  sa.sa_sigaction = OnSegv;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  previous_segv = current;
  if (sigaction(SIGSEGV, &sa, nullptr) != 0) return false;
  installed = true;
  return true;
}

int RegisterFaultHeap(ImageHeap* heap) {
  if (!InstallImageFaultHandler()) return -1;
  for (int i = 0; i < kFaultSlots; ++i) {
    ImageHeap* none = nullptr;
    if (fault_heaps[i].compare_exchange_strong(none, heap, std::memory_order_acq_rel)) return i;
  }
  errno = EMFILE;
  return -1;
}

void UnregisterFaultHeap(int slot) {
  if (slot >= 0) fault_heaps[slot].store(nullptr, std::memory_order_release);
}

}  // namespace platform::script

// Runs a program under the system-call restrictions that systemd puts on the unit, for machines
// where systemd is not the init process and the unit cannot be started:
//
//   unit_sandbox [--syscalls N,N,...] [--errno N] [--address-families NAME,...]
//                [--deny-write-execute] -- PROGRAM ARGS...
//
//   --syscalls            the system-call numbers allowed (SystemCallFilter=, expanded by the
//                         caller); any other fails with --errno, or kills the process without it
//   --errno               the error of a refused call (SystemCallErrorNumber=)
//   --address-families    the families socket(2) may create (RestrictAddressFamilies=: AF_UNIX,
//                         AF_INET, AF_INET6, AF_NETLINK, AF_PACKET); others fail with
//                         EAFNOSUPPORT
//   --deny-write-execute  MemoryDenyWriteExecute=: mmap(2) of memory both writable and
//                         executable, mprotect(2) and pkey_mprotect(2) adding PROT_EXEC and
//                         shmat(2) with SHM_EXEC fail with EPERM
//
// The filter is built the way systemd 252 builds it (seccomp, native architecture only, no new
// privileges) and stays on the program and everything it starts.

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "unit_sandbox knows the audit architecture of x86-64 and arm64 only"
#endif

constexpr uint32_t ArgLow(int i) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i);  // little-endian
}

struct Options {
  std::optional<std::vector<uint32_t>> syscalls;
  std::optional<int> refuse_errno;
  std::optional<std::vector<uint32_t>> families;
  bool deny_write_execute = false;
  char** program = nullptr;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "unit_sandbox: %s\n", why);
  std::exit(2);
}

// The comma-separated items of `text`, each converted by `convert`; ends the program with `why`
// when one does not convert.
template <class Convert>
std::vector<uint32_t> ConvertList(std::string_view text, Convert convert, const char* why) {
  std::vector<uint32_t> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    if (comma != 0) {
      std::optional<uint32_t> item = convert(std::string(text.substr(0, comma)));
      if (!item) Usage(why);
      out.push_back(*item);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<uint32_t> Number(const std::string& text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> Family(const std::string& name) {
  const std::pair<const char*, uint32_t> known[] = {{"AF_UNIX", AF_UNIX},
                                                    {"AF_INET", AF_INET},
                                                    {"AF_INET6", AF_INET6},
                                                    {"AF_NETLINK", AF_NETLINK},
                                                    {"AF_PACKET", AF_PACKET}};
  for (const auto& [known_name, family] : known) {
    if (name == known_name) return family;
  }
  return std::nullopt;
}

std::optional<int> ErrnoByName(const std::string& name) {
  const std::pair<const char*, int> known[] = {
      {"EPERM", EPERM}, {"EACCES", EACCES}, {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}};
  for (const auto& [known_name, value] : known) {
    if (name == known_name) return value;
  }
  if (auto n = Number(name); n && *n > 0 && *n < 4096) return static_cast<int>(*n);
  return std::nullopt;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage("an option lacks its value");
      return argv[++i];
    };
    if (arg == "--") {
      if (i + 1 >= argc) Usage("no program after --");
      o.program = argv + i + 1;
      return o;
    } else if (arg == "--syscalls") {
      o.syscalls = ConvertList(value(), Number, "--syscalls takes numbers");
    } else if (arg == "--errno") {
      o.refuse_errno = ErrnoByName(value());
      if (!o.refuse_errno) Usage("--errno takes EPERM, EACCES, ENOSYS, EINVAL or a number");
    } else if (arg == "--address-families") {
      o.families = ConvertList(value(), Family, "unknown address family");
    } else if (arg == "--deny-write-execute") {
      o.deny_write_execute = true;
    } else {
      Usage("unknown option");
    }
  }
  Usage("no -- PROGRAM");
}

// The filter as a list of BPF instructions. Each rule block ends by loading the call's number
// again, so the next block can follow it whichever way the block was left.
class Filter {
 public:
  void LoadNumber() { Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)); }
  void Statement(uint16_t code, uint32_t k) { code_.push_back(BPF_STMT(code, k)); }
  void Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
    code_.push_back(BPF_JUMP(code, k, jt, jf));
  }
  void Return(uint32_t action) { Statement(BPF_RET | BPF_K, action); }

  // Calls of a number whose argument `arg` has all of `bits` set fail with EPERM.
  void RefuseWithBits(uint32_t nr, int arg, uint32_t bits) {
    Jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 4);
    Statement(BPF_LD | BPF_W | BPF_ABS, ArgLow(arg));
    Statement(BPF_ALU | BPF_AND | BPF_K, bits);
    Jump(BPF_JMP | BPF_JEQ | BPF_K, bits, 0, 1);
    Return(SECCOMP_RET_ERRNO | EPERM);
    LoadNumber();
  }

  // socket(2) with a family not in `families` fails with EAFNOSUPPORT.
  void RestrictFamilies(const std::vector<uint32_t>& families) {
    const auto k = static_cast<uint8_t>(families.size());
    Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, static_cast<uint8_t>(k + 2));
    Statement(BPF_LD | BPF_W | BPF_ABS, ArgLow(0));
    for (uint8_t j = 0; j < k; ++j) {
      Jump(BPF_JMP | BPF_JEQ | BPF_K, families[j], static_cast<uint8_t>(k - j), 0);
    }
    Return(SECCOMP_RET_ERRNO | EAFNOSUPPORT);
    LoadNumber();
  }

  void Allow(uint32_t nr) {
    Jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1);
    Return(SECCOMP_RET_ALLOW);
  }

  bool Install() {
    sock_fprog program{static_cast<unsigned short>(code_.size()), code_.data()};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
  }

 private:
  std::vector<sock_filter> code_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  if (o.families && o.families->size() > 200) Usage("too many address families");

  Filter f;
  // Other architectures' calls (and x32's) would bypass the rules: systemd's
  // SystemCallArchitectures=native refuses them.
  f.Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  f.Jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0);
  f.Return(SECCOMP_RET_KILL_PROCESS);
  f.LoadNumber();
#if defined(__x86_64__)
  f.Jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1);  // __X32_SYSCALL_BIT
  f.Return(SECCOMP_RET_KILL_PROCESS);
#endif
  if (o.deny_write_execute) {
    f.RefuseWithBits(SYS_mmap, 2, PROT_WRITE | PROT_EXEC);
    f.RefuseWithBits(SYS_mprotect, 2, PROT_EXEC);
    f.RefuseWithBits(SYS_pkey_mprotect, 2, PROT_EXEC);
    f.RefuseWithBits(SYS_shmat, 2, SHM_EXEC);
  }
  if (o.families) f.RestrictFamilies(*o.families);
  if (o.syscalls) {
    for (uint32_t nr : *o.syscalls) f.Allow(nr);
    f.Return(o.refuse_errno ? SECCOMP_RET_ERRNO | static_cast<uint32_t>(*o.refuse_errno)
                            : SECCOMP_RET_KILL_PROCESS);
  } else {
    f.Return(SECCOMP_RET_ALLOW);
  }

  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    std::perror("unit_sandbox: PR_SET_NO_NEW_PRIVS");
    return 1;
  }
  if (!f.Install()) {
    std::perror("unit_sandbox: installing the filter");
    return 1;
  }
  execvp(o.program[0], o.program);
  std::fprintf(stderr, "unit_sandbox: %s: %s\n", o.program[0], std::strerror(errno));
  return 127;
}

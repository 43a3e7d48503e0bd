// refuse_userfaultfd COMMAND [ARGS...]: runs COMMAND with the userfaultfd system call refused to it
// and to every process it starts, as on a host whose container runtime applies its default seccomp
// profile. For measuring the script images' fallback end to end:
//
//   build/bench/script/refuse_userfaultfd build/bench/e2e_load/e2e_load --shape script

#include "support/refuse_userfaultfd.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  if (!velmora::testing::RefuseUserfaultfd()) {
    std::fprintf(stderr, "cannot install the seccomp filter: %s\n", std::strerror(errno));
    return 1;
  }
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
  return 127;
}

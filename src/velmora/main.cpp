#include <malloc.h>

#include "platform/process/command_line.h"
#include "velmora/app/program.h"

int main(int argc, char** argv) {
  // Blocks of a megabyte and more (answer bodies, large variables, their copies) are mapped on
  // their own and go back to the system when freed. Left to itself the allocator raises that
  // threshold after each large block it frees, so the next large ones stay in its heaps after
  // use: a few hostile answers then keep the process hundreds of megabytes large.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return platform::process::Main(argc, argv, velmora::app::Program());
}

#include <malloc.h>

#include "platform/process/command_line.h"
#include "velmora/app/program.h"

int main(int argc, char** argv) {
  // Blocks of a megabyte and more (answer bodies, large variables, their copies) are mapped on
  // their own and go back to the system when freed. Left to itself the allocator raises that
  // threshold after each large block it frees, so the next large ones stay in its heaps after
  // use: a few hostile answers then keep the process hundreds of megabytes large. Fixing the
  // threshold also fixes the trim threshold at its small default; free memory at the top of a
  // heap is kept up to 16 MB, so that ordinary jobs do not shrink and grow it again and again.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  return platform::process::Main(argc, argv, velmora::app::Program());
}

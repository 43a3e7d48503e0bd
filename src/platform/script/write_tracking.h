#pragma once
// The kernel's tracking of the pages a process writes (userfaultfd's asynchronous write protection
// with the pagemap's PAGEMAP_SCAN, Linux 6.7 and later), as the interpreter images use it to learn
// which pages an evaluation wrote. Internal to platform/script.

#include <linux/fs.h>

#include <cstddef>
#include <cstdint>
#include <string>

// What Linux 6.7 added for asynchronous write tracking, for headers that predate it.
#ifndef UFFD_FEATURE_WP_ASYNC
#define UFFD_FEATURE_WP_ASYNC (1 << 15)
#endif
#ifndef UFFD_USER_MODE_ONLY
#define UFFD_USER_MODE_ONLY 1
#endif
#ifndef PAGEMAP_SCAN
struct page_region {
  __u64 start;
  __u64 end;
  __u64 categories;
};
struct pm_scan_arg {
  __u64 size;
  __u64 flags;
  __u64 start;
  __u64 end;
  __u64 walk_end;
  __u64 vec;
  __u64 vec_len;
  __u64 max_pages;
  __u64 category_inverted;
  __u64 category_mask;
  __u64 category_anyof_mask;
  __u64 return_mask;
};
#define PAGEMAP_SCAN _IOWR('f', 16, struct pm_scan_arg)
#define PAGE_IS_WRITTEN (1 << 1)
#define PM_SCAN_WP_MATCHING (1 << 0)
#define PM_SCAN_CHECK_WPASYNC (1 << 1)
#endif

namespace platform::script {

// The size of a memory page.
std::size_t PageSize();
// "<what>: <the text of errno>".
std::string SystemError(const char* what);

// Sets up the kernel's write tracking over [base, base + bytes), every page write-protected: the
// userfaultfd and the pagemap file in *uffd and *pagemap. Empty on success; otherwise why not,
// with both closed.
std::string OpenWriteTracking(char* base, std::size_t bytes, int* uffd, int* pagemap);

// One PAGEMAP_SCAN call on `pagemap`: the runs of pages written in [from, to), write-protected
// again when `protect` is set (pages that are not tracked are skipped then). The number of runs
// found (at most n) or -1; *walk_end is where it stopped.
long ScanWritten(int pagemap, std::uintptr_t from, std::uintptr_t to, bool protect,
                 page_region* runs, std::size_t n, std::uintptr_t* walk_end);

// Why the kernel's write tracking cannot be had here, found on an image of one page; empty when it
// can.
std::string ProbeWriteTracking();

}  // namespace platform::script

/*
 * Has the kernel record which pages of a memory range are written, and reads that record back.
 * OpenWriteTracking registers the range with a userfaultfd, write-protects it and tries one scan;
 * ScanWritten then queries the same pagemap descriptor as often as needed. ProbeWriteTracking runs
 * the whole set-up on a throwaway one-page mapping and keeps just the reason for a failure. Set-up
 * failures travel as text made from errno, with an empty string meaning success.
 */
#include "platform/script/write_tracking.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::script {

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

std::string SystemError(const char* what) { return fmt::format("{}: {}", what, strerror(errno)); }

std::string OpenWriteTracking(char* base, std::size_t bytes, int* uffd, int* pagemap) {
  *uffd = *pagemap = -1;
  auto refused = [&](const char* what) {
    // The text is made before the descriptors are closed, because close may overwrite errno.
    std::string why = SystemError(what);
    if (*uffd >= 0) close(*uffd);
    if (*pagemap >= 0) close(*pagemap);
    *uffd = *pagemap = -1;
    return why;
  };
  *uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
  // Kernels that do not know UFFD_USER_MODE_ONLY answer EINVAL, so the call is repeated without
  // it; another error, such as EPERM, is reported at once.
  if (*uffd < 0 && errno == EINVAL) {
    *uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
  }
  if (*uffd < 0) return refused("userfaultfd");
  uffdio_api api{};
  api.api = UFFD_API;
  api.features = UFFD_FEATURE_WP_ASYNC;
  if (ioctl(*uffd, UFFDIO_API, &api) != 0)
    return refused("userfaultfd asynchronous write tracking");
  if (!(api.features & UFFD_FEATURE_WP_ASYNC)) {
    // The ioctl succeeded here and left no errno, so one is set for the message.
    errno = ENOTSUP;
    return refused("userfaultfd asynchronous write tracking");
  }
  uffdio_register reg{};
  reg.range.start = reinterpret_cast<std::uintptr_t>(base);
  reg.range.len = bytes;
  reg.mode = UFFDIO_REGISTER_MODE_WP;
  if (ioctl(*uffd, UFFDIO_REGISTER, &reg) != 0) return refused("userfaultfd registration");
  uffdio_writeprotect wp{};
  wp.range = reg.range;
  wp.mode = UFFDIO_WRITEPROTECT_MODE_WP;
  if (ioctl(*uffd, UFFDIO_WRITEPROTECT, &wp) != 0) return refused("userfaultfd write protection");
  *pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (*pagemap < 0) return refused("/proc/self/pagemap");
  // The scan must work, and see nothing written yet.
  page_region runs[1];
  pm_scan_arg scan{};
  scan.size = sizeof scan;
  scan.flags = PM_SCAN_CHECK_WPASYNC;
  scan.start = reinterpret_cast<std::uintptr_t>(base);
  scan.end = scan.start + bytes;
  scan.vec = reinterpret_cast<std::uintptr_t>(runs);
  scan.vec_len = 1;
  scan.category_mask = PAGE_IS_WRITTEN;
  scan.return_mask = PAGE_IS_WRITTEN;
  if (ioctl(*pagemap, PAGEMAP_SCAN, &scan) != 0) return refused("PAGEMAP_SCAN");
  return {};
}

long ScanWritten(int pagemap, std::uintptr_t from, std::uintptr_t to, bool protect,
                 page_region* runs, std::size_t n, std::uintptr_t* walk_end) {
  pm_scan_arg scan{};
  scan.size = sizeof scan;
  // With PM_SCAN_WP_MATCHING the kernel reports a page and protects it again in one operation, so
  // a write after the report shows up in the next scan.
  scan.flags = protect ? PM_SCAN_WP_MATCHING : 0;
  scan.start = from;
  scan.end = to;
  scan.vec = reinterpret_cast<std::uintptr_t>(runs);
  scan.vec_len = n;
  scan.category_mask = PAGE_IS_WRITTEN;
  scan.return_mask = PAGE_IS_WRITTEN;
  // Adjacent pages share a run: with 4096-byte pages, writes to pages 0, 1 and 3 give two runs,
  // 0-8192 and 12288-16384 from the start. If n is 1, the walk stops short of `to`.
  long found = ioctl(pagemap, PAGEMAP_SCAN, &scan);
  *walk_end = scan.walk_end;
  return found;
}

std::string ProbeWriteTracking() {
  const std::size_t page = PageSize();
  int fd = memfd_create("velmora-script-probe", MFD_CLOEXEC);
  if (fd < 0) return SystemError("creating the probe's image file");
  std::string why;
  void* p = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(page)) != 0) {
    why = SystemError("sizing the probe's image file");
  } else if ((p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_POPULATE, fd, 0)) ==
             MAP_FAILED) {
    why = SystemError("mapping the probe's image");
  } else {
    int uffd = -1;
    int pagemap = -1;
    why = OpenWriteTracking(static_cast<char*>(p), page, &uffd, &pagemap);
    // After a refusal both descriptors are -1, so these closes act on success alone.
    if (uffd >= 0) close(uffd);
    if (pagemap >= 0) close(pagemap);
    munmap(p, page);
  }
  close(fd);
  return why;
}

}  // namespace platform::script

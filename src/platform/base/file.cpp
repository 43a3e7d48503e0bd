/*
 * Reads a whole file into a string in chunks of up to 64 KiB. The path version only owns the
 * descriptor, opening and closing it around the descriptor version, which loops until end of file.
 */
#include "platform/base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  Result<std::string> out = ReadOpenFile(fd, path, max_bytes);
  ::close(fd);
  return out;
}

Result<std::string> ReadOpenFile(int fd, const std::string& name, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read {}: {}", name, std::strerror(errno));
    }
    if (n == 0) break;
    // Subtracting cannot wrap, as out never grows past max_bytes: with a limit of 10 and 8 bytes
    // held, a chunk of 2 is kept and one of 3 fails.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      return Errorf("{} is larger than {} bytes", name, max_bytes);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace platform

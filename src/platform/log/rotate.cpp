#include "platform/log/rotate.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace platform::log {
namespace {

// Conversions that strftime knows and that make sense in a file name.
constexpr std::string_view kConversions = "aAbBcCdDeFgGhHIjklmMnprRsStTuUVwWxXyYzZ";

bool ValidPattern(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (++i == pattern.size()) return false;
    if (pattern[i] != '%' && kConversions.find(pattern[i]) == std::string_view::npos) return false;
  }
  return !pattern.empty();
}

// The pattern as a glob(3) pattern: every conversion becomes "*", glob's own special characters
// are escaped.
std::string GlobOf(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size()) {
      ++i;
      if (pattern[i] == '%') {
        out.push_back('%');
      } else if (out.empty() || out.back() != '*') {
        out.push_back('*');
      }
      continue;
    }
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string Strftime(const std::string& pattern, const std::tm& tm) {
  std::vector<char> buf(pattern.size() * 4 + 64);
  for (;;) {
    std::size_t n = std::strftime(buf.data(), buf.size(), pattern.c_str(), &tm);
    if (n > 0 || buf.size() > 65536) return std::string(buf.data(), n);
    buf.resize(buf.size() * 4);
  }
}

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// mkdir -p with mode 0755; the text of the first failure, empty on success.
std::string MakeDirsCause(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? "" : dir + ": not a directory";
  std::string parent = MakeDirsCause(DirName(dir));
  if (!parent.empty()) return parent;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return dir + ": " + std::strerror(errno);
  return {};
}

Status MakeDirs(const std::string& dir) {
  std::string cause = MakeDirsCause(dir);
  if (cause.empty()) return Status::Ok();
  return platform::Errorf("failed to create directory {}: mkdir {}", dir, cause);
}

// Sort key of a log file: "name.N" (a file rotated by size within the period of "name") sorts
// right after "name", by N as a number, so that "name.10" follows "name.9".
std::pair<std::string, uint64_t> AgeKey(const std::string& path, const std::string& glob) {
  auto dot = path.rfind('.');
  if (dot != std::string::npos && dot + 1 < path.size() &&
      path.find_first_not_of("0123456789", dot + 1) == std::string::npos &&
      path.size() - dot < 12) {
    std::string stem = path.substr(0, dot);
    if (::fnmatch(glob.c_str(), stem.c_str(), 0) == 0) {
      return {stem, std::stoull(path.substr(dot + 1))};
    }
  }
  return {path, 0};
}

}  // namespace

Result<std::shared_ptr<RotatingWriter>> RotatingWriter::Create(RotateOptions options) {
  if (options.max_age.count() > 0 && options.rotation_count > 0) {
    return Error("options MaxAge and RotationCount cannot be both set");
  }
  if (options.max_age.count() <= 0 && options.rotation_count == 0) {
    options.max_age = std::chrono::hours(24 * 7);
  }
  if (!ValidPattern(options.pattern)) return Error("invalid strftime pattern");
  // The directories are made now, so that a log directory that cannot be had stops start-up with
  // its name rather than losing every line later. One named by a date conversion is made at the
  // first write of its period.
  std::vector<std::string> dirs;
  if (!options.link.empty()) dirs.push_back(DirName(options.link));
  if (DirName(options.pattern).find('%') == std::string::npos) {
    dirs.push_back(DirName(options.pattern));
  }
  for (const auto& dir : dirs) {
    Status made = MakeDirs(dir);
    if (!made.ok()) return made.error();
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      return platform::Errorf("log directory {} is not writable: {}", dir, std::strerror(errno));
    }
  }
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  return std::shared_ptr<RotatingWriter>(new RotatingWriter(std::move(options)));
}

RotatingWriter::RotatingWriter(RotateOptions options) : opt_(std::move(options)) {
  cleanup_thread_ = std::thread([this] { CleanupLoop(); });
}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  cleanup_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::FileNameFor(std::chrono::system_clock::time_point t) const {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const int64_t period =
      std::chrono::duration_cast<std::chrono::seconds>(opt_.rotation_time).count();
  if (period > 0) {
    // Periods start at multiples of their length in local time, so that an hourly or daily
    // rotation starts at the full hour or at midnight whatever the zone.
    int64_t local = static_cast<int64_t>(secs) + tm.tm_gmtoff;
    int64_t start = local - ((local % period) + period) % period;
    std::time_t start_secs = static_cast<std::time_t>(start - tm.tm_gmtoff);
    localtime_r(&start_secs, &tm);
  }
  return Strftime(opt_.pattern, tm);
}

Status RotatingWriter::OpenLocked(const std::string& name) {
  Status dir = MakeDirs(DirName(name));
  if (!dir.ok()) return dir;
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return platform::Errorf("failed to open file {}: {}", name, std::strerror(errno));
  struct stat st {};
  size_ = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  current_ = name;
  return Status::Ok();
}

Status RotatingWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  std::string name = FileNameFor(opt_.now());
  bool rotate = false;
  if (fd_ < 0 || name != period_name_) {
    // A new period (or the first write) continues the period's plain file if it exists.
    Status st = OpenLocked(name);
    if (!st.ok()) return st;
    period_name_ = name;
    generation_ = 0;
    rotate = true;
  } else if (opt_.rotation_size > 0 && size_ >= opt_.rotation_size) {
    int gen = generation_ + 1;
    std::string next = fmt::format("{}.{}", name, gen);
    while (Exists(next)) next = fmt::format("{}.{}", name, ++gen);
    Status st = OpenLocked(next);
    if (!st.ok()) return st;
    generation_ = gen;
    rotate = true;
  }
  if (rotate) {
    Link(current_);
    {
      std::lock_guard cl(cleanup_mu_);
      cleanup_pending_ = true;
    }
    cleanup_cv_.notify_all();
  }

  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Errorf("write {}: {}", current_, std::strerror(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += n;
  }
  return Status::Ok();
}

void RotatingWriter::Link(const std::string& target) {
  if (opt_.link.empty()) return;
  // The link names its target relative to its own directory where they share one, so that the
  // log directory can be moved as a whole.
  std::string dest = target;
  if (DirName(target) == DirName(opt_.link)) {
    dest = BaseName(target);
  } else if (!target.empty() && target[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) dest = std::string(cwd) + "/" + target;
  }
  std::string tmp = opt_.link + "_symlink";
  ::unlink(tmp.c_str());
  std::string err;
  if (::symlink(dest.c_str(), tmp.c_str()) != 0) {
    err = fmt::format("failed to create new symlink: {}", std::strerror(errno));
  } else if (::rename(tmp.c_str(), opt_.link.c_str()) != 0) {
    err = fmt::format("failed to rename new symlink: {}", std::strerror(errno));
    ::unlink(tmp.c_str());
  }
  if (!err.empty()) (void)StderrSink()->Write("failed to rotate: " + err + "\n");
}

std::string RotatingWriter::CurrentFile() const {
  std::lock_guard lock(mu_);
  return current_;
}

void RotatingWriter::WaitForCleanup() {
  std::unique_lock lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [this] { return !cleanup_pending_ && !cleanup_running_; });
}

void RotatingWriter::CleanupLoop() {
  std::unique_lock lock(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(lock, [this] { return cleanup_pending_ || stopping_; });
    if (stopping_) return;
    cleanup_pending_ = false;
    cleanup_running_ = true;
    lock.unlock();
    DeleteOldFiles();
    lock.lock();
    cleanup_running_ = false;
    cleanup_cv_.notify_all();
  }
}

void RotatingWriter::DeleteOldFiles() {
  glob_t g{};
  std::string pattern = GlobOf(opt_.pattern);
  if (::glob(pattern.c_str(), 0, nullptr, &g) != 0) {
    ::globfree(&g);
    return;
  }
  std::string current = CurrentFile();
  std::vector<std::string> candidates;
  const auto cutoff = opt_.now() - opt_.max_age;
  for (std::size_t i = 0; i < g.gl_pathc; ++i) {
    std::string path = g.gl_pathv[i];
    if (path == opt_.link || path == current) continue;
    if (path.ends_with("_lock") || path.ends_with("_symlink")) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (opt_.max_age.count() > 0) {
      auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      if (mtime > cutoff) continue;
    }
    candidates.push_back(path);
  }
  ::globfree(&g);
  if (opt_.rotation_count > 0) {
    std::sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
      return AgeKey(a, pattern) < AgeKey(b, pattern);
    });
    // The file being written is never deleted and counts among the files kept.
    uint64_t keep = opt_.rotation_count - 1;
    if (candidates.size() <= keep) return;
    candidates.resize(candidates.size() - keep);
  }
  for (const auto& path : candidates) ::unlink(path.c_str());
}

}  // namespace platform::log

// The walk below is ours: std::filesystem resolves whole paths (canonical, weakly_canonical) and
// so looks at whatever a link points to, and openat2's RESOLVE_BENEATH is refused by older
// kernels and by the seccomp profiles of some container runtimes.

#include "platform/script/module_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/file.h"
#include "platform/json/json.h"

#ifndef VELMORA_SOURCE_MODULE_DIR
#error "the module directories are defined by CMake (VELMORA_SOURCE_MODULE_DIR, ...)"
#endif

namespace platform::script {
namespace {

namespace fs = std::filesystem;
using Parts = std::vector<std::string>;

// Links followed in one resolution, as the kernel allows (ELOOP beyond).
constexpr int kMaxLinks = 40;
// A package.json's text.
constexpr std::size_t kMaxPackageJSONBytes = std::size_t{1} << 20;

// The module directory in use (empty: none), chosen on first use when SetModuleDirectory was not
// called before.
struct Chosen {
  std::mutex mu;
  bool chosen = false;
  std::string dir;
};
Chosen& InUse() {
  static Chosen* in_use = new Chosen();  // read by evaluations until the process ends
  return *in_use;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// The non-empty parts of a path between its "/" ("." kept: the walk skips it).
Parts Split(std::string_view path) {
  Parts parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string Join(const Parts& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// `path` taken from `from` with "." and ".." resolved by their names alone, as node's
// path.resolve does before anything is looked up; none when a ".." leads above the module
// directory.
std::optional<Parts> Lexical(Parts from, std::string_view path) {
  for (std::string& part : Split(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (from.empty()) return std::nullopt;
      from.pop_back();
      continue;
    }
    from.push_back(std::move(part));
  }
  return from;
}

// Where a walk inside the module directory ended.
struct Walked {
  enum class Kind { kFile, kDirectory, kMissing, kOutside };
  Kind kind = Kind::kMissing;
  Fd file;      // kFile: open for reading
  Parts parts;  // kFile, kDirectory: the path from the module directory, links resolved
};

// Follows `path` (parts from the module directory `root`, an absolute path without links) one
// part at a time from open descriptors, never leaving `root`: a ".." above it, or a link whose
// target lies outside, ends the walk as kOutside before anything outside is looked at.
class Walk {
 public:
  explicit Walk(const std::string& root) : root_parts_(Split(root)) {
    root_ = Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  Walked Run(const Parts& path) {
    Walked out;
    if (!root_.ok()) return out;
    std::deque<std::string> todo(path.begin(), path.end());
    Parts at;  // directories below root, links resolved
    Fd here;   // the last of them; root when `at` is empty
    int links = 0;
    while (!todo.empty()) {
      std::string name = std::move(todo.front());
      todo.pop_front();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (at.empty()) return Outside();
        at.pop_back();
        here = Reopen(at);
        if (!at.empty() && !here.ok()) return out;
        continue;
      }
      const int dir = at.empty() ? root_.get() : here.get();
      Fd next(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (!next.ok() || ::fstat(next.get(), &st) != 0) return out;
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return out;
        std::optional<std::string> target = ReadLink(next.get());
        if (!target || target->empty()) return out;
        Parts parts = Split(*target);
        if ((*target)[0] == '/') {
          // Only a target that names the module directory itself first stays inside.
          if (parts.size() < root_parts_.size() ||
              !std::equal(root_parts_.begin(), root_parts_.end(), parts.begin())) {
            return Outside();
          }
          parts.erase(parts.begin(), parts.begin() + static_cast<long>(root_parts_.size()));
          at.clear();
          here = Fd();
        }
        todo.insert(todo.begin(), parts.begin(), parts.end());
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        at.push_back(std::move(name));
        here = std::move(next);
        continue;
      }
      // Only a regular file, as the last part, is a module; a FIFO or a device is none.
      if (!S_ISREG(st.st_mode) || !todo.empty()) return out;
      // Opened where it was found; the same file, or none if it was swapped meanwhile.
      Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat opened;
      if (!file.ok() || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
          opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return out;
      }
      at.push_back(std::move(name));
      out.kind = Walked::Kind::kFile;
      out.file = std::move(file);
      out.parts = std::move(at);
      return out;
    }
    out.kind = Walked::Kind::kDirectory;
    out.parts = std::move(at);
    return out;
  }

 private:
  static Walked Outside() {
    Walked w;
    w.kind = Walked::Kind::kOutside;
    return w;
  }

  static std::optional<std::string> ReadLink(int fd) {
    char buf[4096];
    ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // The directory `at` below root, opened again from root (each part a directory, no link).
  Fd Reopen(const Parts& at) {
    Fd dir;
    for (const std::string& name : at) {
      const int from = dir.ok() ? dir.get() : root_.get();
      dir = Fd(::openat(from, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir.ok()) return dir;
    }
    return dir;
  }

  Parts root_parts_;
  Fd root_;
};

ModuleFile Found(Walked w, const std::string& root) {
  return ModuleFile(w.file.release(), root, Join(w.parts));
}

// The "main" of the package.json open in `file`, if it names one.
std::optional<std::string> PackageMain(const Fd& file) {
  Result<std::string> text = ReadOpenFile(file.get(), "package.json", kMaxPackageJSONBytes);
  if (!text.ok()) return std::nullopt;
  Result<json::Value> pkg = json::Decode(*text);
  if (!pkg.ok() || !pkg->is_object()) return std::nullopt;
  auto it = pkg->find("main");
  if (it == pkg->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Node's LOAD_AS_FILE and LOAD_AS_DIRECTORY, inside the module directory. `directory_only`: the
// name ended in "/".
ModuleFile LoadAsFileOrDirectory(Walk& walk, const std::string& root, const Parts& path,
                                 bool directory_only) {
  using Kind = Walked::Kind;
  // A name plus an extension is a file beside it; for the module directory itself (path empty)
  // that would lie outside.
  auto file = [&](const Parts& p) -> std::optional<ModuleFile> {
    if (p.empty()) return std::nullopt;
    for (const char* ext : {"", ".js", ".json"}) {
      Parts q = p;
      q.back() += ext;
      Walked w = walk.Run(q);
      if (w.kind == Kind::kFile) return Found(std::move(w), root);
      if (w.kind == Kind::kOutside) return ModuleFile(ModuleFile::Kind::kOutside);
    }
    return std::nullopt;
  };
  if (!directory_only) {
    if (auto f = file(path)) return std::move(*f);
  }
  Walked dir = walk.Run(path);
  if (dir.kind == Kind::kOutside) return ModuleFile::Kind::kOutside;
  if (dir.kind != Kind::kDirectory) return ModuleFile::Kind::kNotFound;
  auto in_dir = [&](const char* name) {
    Parts p = dir.parts;
    p.emplace_back(name);
    return walk.Run(p);
  };
  Walked pkg = in_dir("package.json");
  if (pkg.kind == Kind::kOutside) return ModuleFile::Kind::kOutside;
  if (pkg.kind == Kind::kFile) {
    if (std::optional<std::string> main = PackageMain(pkg.file)) {
      if (main->starts_with('/')) return ModuleFile::Kind::kOutside;
      std::optional<Parts> m = Lexical(dir.parts, *main);
      if (!m) return ModuleFile::Kind::kOutside;
      if (auto f = file(*m)) return std::move(*f);
      Parts index = *m;
      index.emplace_back("index.js");
      Walked w = walk.Run(index);
      if (w.kind == Kind::kFile) return Found(std::move(w), root);
      if (w.kind == Kind::kOutside) return ModuleFile::Kind::kOutside;
    }
  }
  for (const char* index : {"index.js", "index.json"}) {
    Walked w = in_dir(index);
    if (w.kind == Kind::kFile) return Found(std::move(w), root);
    if (w.kind == Kind::kOutside) return ModuleFile::Kind::kOutside;
  }
  return ModuleFile::Kind::kNotFound;
}

// `path` with its links resolved as far as it exists.
std::string Canonical(const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  return ec ? path : canonical.string();
}

// `dir`, or the default when it is empty, made absolute with its links resolved; an error when it
// is no directory.
Result<std::string> UsableDirectory(std::string_view dir) {
  const std::string wanted = dir.empty() ? DefaultModuleDirectory() : std::string(dir);
  std::error_code ec;
  fs::path canonical = fs::canonical(wanted, ec);
  if (ec) return Errorf("{}: {}", wanted, ec.message());
  if (!fs::is_directory(canonical, ec)) return Errorf("{}: Not a directory", wanted);
  return canonical.string();
}

}  // namespace

ModuleFile::ModuleFile(int fd, std::string directory, std::string relative)
    : kind_(Kind::kFound),
      fd_(fd),
      directory_(std::move(directory)),
      relative_(std::move(relative)) {}

ModuleFile::~ModuleFile() {
  if (fd_ >= 0) ::close(fd_);
}

ModuleFile::ModuleFile(ModuleFile&& o) noexcept
    : kind_(o.kind_),
      fd_(std::exchange(o.fd_, -1)),
      directory_(std::move(o.directory_)),
      relative_(std::move(o.relative_)) {}

ModuleFile& ModuleFile::operator=(ModuleFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    kind_ = o.kind_;
    fd_ = std::exchange(o.fd_, -1);
    directory_ = std::move(o.directory_);
    relative_ = std::move(o.relative_);
  }
  return *this;
}

std::string ModuleFile::path() const {
  if (relative_.empty()) return directory_;
  return directory_ == "/" ? "/" + relative_ : directory_ + "/" + relative_;
}

std::string ModuleFile::relative_dir() const {
  std::size_t slash = relative_.rfind('/');
  return slash == std::string::npos ? std::string() : relative_.substr(0, slash);
}

Result<std::string> ModuleFile::Read(std::size_t max_bytes) const {
  if (fd_ < 0) return Errorf("read {}: not open", path());
  return ReadOpenFile(fd_, path(), max_bytes);
}

std::string DefaultModuleDirectory() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const std::string tree = Canonical(VELMORA_BUILD_TREE);
  if (!ec) {
    const std::string at = exe.string();
    if (at.size() > tree.size() && at.starts_with(tree) && at[tree.size()] == '/') {
      return VELMORA_SOURCE_MODULE_DIR;
    }
  }
  return VELMORA_INSTALLED_MODULE_DIR;
}

Result<std::string> SetModuleDirectory(std::string_view dir) {
  Result<std::string> usable = UsableDirectory(dir);
  Chosen& in_use = InUse();
  std::lock_guard lock(in_use.mu);
  in_use.chosen = true;
  in_use.dir = usable.ok() ? *usable : std::string();
  return usable;
}

std::string ModuleDirectory() {
  Chosen& in_use = InUse();
  std::lock_guard lock(in_use.mu);
  if (!in_use.chosen) {
    Result<std::string> usable = UsableDirectory("");
    in_use.chosen = true;
    in_use.dir = usable.ok() ? *usable : std::string();
  }
  return in_use.dir;
}

ModuleFile ResolveModule(std::string_view from, std::string_view id) {
  if (id.empty()) return ModuleFile::Kind::kNotFound;
  if (id[0] == '/') return ModuleFile::Kind::kOutside;
  const std::string root = ModuleDirectory();
  Walk walk(root);
  const bool directory_only = id.ends_with('/');
  const bool is_path = id == "." || id == ".." || id.starts_with("./") || id.starts_with("../");
  const Parts base = Split(from);
  auto load = [&](const Parts& start) -> ModuleFile {
    std::optional<Parts> path = Lexical(start, id);
    if (!path) return ModuleFile::Kind::kOutside;
    if (root.empty()) return ModuleFile::Kind::kNotFound;
    return LoadAsFileOrDirectory(walk, root, *path, directory_only);
  };
  if (is_path) return load(base);
  // A package: in the node_modules directories from `from` upwards below the module directory,
  // then in the module directory itself.
  for (Parts dir = base; !dir.empty(); dir.pop_back()) {
    if (dir.back() == "node_modules") continue;
    Parts modules = dir;
    modules.emplace_back("node_modules");
    ModuleFile f = load(modules);
    if (f.kind() != ModuleFile::Kind::kNotFound) return f;
  }
  return load({});
}

}  // namespace platform::script

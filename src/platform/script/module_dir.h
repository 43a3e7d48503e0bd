#pragma once
// The module directory: the one directory whose files `require` reads (the setting
// script.moduleDir), and how a name given to `require` becomes a file inside it.
//
// Names are resolved as node resolves them, but from the module directory: a path ("./x",
// "../x") from the directory of the module that requires it (the module directory itself for a
// script), ".." taken lexically first as node's path.resolve does; a package name ("x", "x/y") in
// the node_modules directories from the requiring module's directory upwards, below the module
// directory, and then in the module directory itself, which plays the part of the topmost
// node_modules. Then ".js" and ".json", a package.json's "main", index.js and index.json.
//
// Nothing outside the directory is read, nor looked at: an absolute name, a ".." that leads out
// of it, and a symbolic link (to a file or a directory, at any depth) whose target lies outside it
// are refused alike, whether that target exists or not, so that the refusal cannot tell what
// exists outside. Links are followed one part at a time from an open descriptor of the directory
// reached so far, and the file is opened there, not by its path again: a link swapped in between
// the check and the read does not lead out either.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::script {

// Makes `dir` the module directory of every evaluation from now on; empty: the default
// (DefaultModuleDirectory). A relative path is taken from the working directory, and links in it
// are resolved now. Returns the directory in use, or why `dir` cannot be used; `require` then
// finds the built-in modules only.
Result<std::string> SetModuleDirectory(std::string_view dir);

// The directory in use; empty when there is none.
std::string ModuleDirectory();

// The default module directory: the one the bundled script libraries come from. For a binary
// inside the build tree it was built in, the source tree's node_modules; for an installed one,
// the directory the installation puts the libraries in (<prefix>/share/velmora/node_modules).
std::string DefaultModuleDirectory();

// A module file found by ResolveModule, open for reading.
class ModuleFile {
 public:
  enum class Kind {
    kFound,
    kNotFound,  // nothing of that name inside the module directory
    kOutside,   // the name leads out of the module directory: refused
  };
  ModuleFile() = default;
  ModuleFile(Kind kind) : kind_(kind) {}  // NOLINT
  ModuleFile(int fd, std::string directory, std::string relative);
  ~ModuleFile();
  ModuleFile(ModuleFile&& other) noexcept;
  ModuleFile& operator=(ModuleFile&& other) noexcept;
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;

  Kind kind() const { return kind_; }
  // The file's path: the module directory and `relative` joined.
  std::string path() const;
  // Its path from the module directory, links resolved ("lib/main.js").
  const std::string& relative() const { return relative_; }
  // The directory of `relative` ("lib"; empty for the module directory itself).
  std::string relative_dir() const;
  // The file's text, at most `max_bytes`.
  Result<std::string> Read(std::size_t max_bytes) const;

 private:
  Kind kind_ = Kind::kNotFound;
  int fd_ = -1;
  std::string directory_;
  std::string relative_;
};

// The file `id` names when it is required from the module whose directory is `from` (relative
// to the module directory, as relative_dir() gives it; empty for a script).
ModuleFile ResolveModule(std::string_view from, std::string_view id);

}  // namespace platform::script

#pragma once
// The compiled form of the scripts evaluated so far, by their text. Compiling is a function of the
// text alone, and loading the bytecode gives an interpreter the same program for a fraction of the
// cost: a job type's script placeholders are compiled once per process instead of once per
// evaluation. Bounded in count and size; texts beyond kMaxScript are not kept.

#include <duktape.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform::script {

class Bytecode {
 public:
  static constexpr std::size_t kMaxScript = std::size_t{16} << 10;
  static constexpr std::size_t kMaxScripts = 512;

  // The process's cache.
  static Bytecode& Shared();

  // The bytecode of `text`, or null.
  std::shared_ptr<const std::string> Find(std::string_view text) const;
  // Keeps the function at the top of `c`'s stack (just compiled from `text`) as the bytecode of
  // `text`. The function stays where it is.
  void Keep(duk_context* c, std::string_view text);

 private:
  struct State;
  Bytecode();
  std::unique_ptr<State> state_;
};

// Pushes the program `text`: loaded from its bytecode when there is one, otherwise compiled (with
// the file name `name`) and kept. Throws the compiler's error as a script error.
void PushProgram(duk_context* c, std::string_view text, const char* name);

}  // namespace platform::script

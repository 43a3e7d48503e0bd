#include "velmora/app/app.h"

#include <cstdio>

namespace velmora::app {

int Main(int argc, char** argv) {
  std::fprintf(stderr, "velmora: not wired yet\n");
  return 1;
}

}  // namespace velmora::app

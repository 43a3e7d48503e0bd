#include "velmora/app/app.h"

namespace {

// Stands in for the object graph until the wiring is part of the build.
platform::Result<velmora::app::Service> NotWired(const platform::Context&,
                                                 const velmora::config::Config&) {
  return platform::Error("object graph is not wired in this build");
}

}  // namespace

int main(int argc, char** argv) { return velmora::app::Main(argc, argv, NotWired); }

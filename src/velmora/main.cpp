#include "platform/process/command_line.h"
#include "velmora/app/program.h"

int main(int argc, char** argv) {
  return platform::process::Main(argc, argv, velmora::app::Program());
}

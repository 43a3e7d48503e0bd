#include "velmora/app/app.h"
#include "velmora/app/injector.h"

int main(int argc, char** argv) {
  return velmora::app::Main(argc, argv, velmora::app::BuildService);
}

#include "velmora/app/app.h"

int main(int argc, char** argv) { return velmora::app::Main(argc, argv); }

// bitmorph: the reference host program; see app.h for what it does.
#include <iostream>

#include "host/program/app.h"

int main(int argc, char** argv) {
  return run_bitmorph(argc, argv, std::cout, std::cerr);
}

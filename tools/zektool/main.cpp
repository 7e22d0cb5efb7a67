// zektool: makes, signs, inspects and verifies ZEK update archives.
#include <iostream>
#include <string>
#include <vector>

#include "zektool/commands/dispatcher.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zektool::run(args, std::cout, std::cerr);
}

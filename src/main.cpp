#include <string>
#include <vector>

#include "src/commands.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return tarvek::agent::run_main(args);
}

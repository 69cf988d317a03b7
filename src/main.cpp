#include <cstdio>
#include <cstring>
int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::fputs("0.2.16\n", stdout);
    return 0;
  }
  return 1;
}

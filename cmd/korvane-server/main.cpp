#include <cstdio>
#include <cstring>

#include "buildinfo/buildinfo.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", buildinfo::String().c_str());
      return 0;
    }
  }
  return 0;
}

#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "Marrowkite: host not built yet\n");
  return 1;
}

#include <string>
#include <vector>

#include "app/launch.h"

int main(int argc, char** argv) {
  mk::runLaunchMode(std::vector<std::string>(argv, argv + argc));
  return 0;
}

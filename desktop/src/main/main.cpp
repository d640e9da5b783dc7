// Process entry of the desktop program.
#include <cstdio>

int main() {
  std::puts("Pictrel: the desktop window is not built yet. The back end runs headless through\n"
            "build/dev/tools/pictrel-bridge (see README.md).");
  return 0;
}

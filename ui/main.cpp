#include <cstdio>

int main() {
  std::puts(
      "Q+Z VRX2 Uploader 1.0.0: the device layer is being built; the window is not yet part of "
      "this program.");
  return 0;
}

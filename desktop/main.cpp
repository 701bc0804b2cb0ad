#include <cstdio>

// The desktop host (window, web view, tray) is not built yet; say so rather than pretend.
int main() {
  std::fputs("Tovan Chat: the desktop host is not built yet; only the libraries and their tests exist.\n",
             stderr);
  return 2;
}

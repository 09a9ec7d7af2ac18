// Presses and releases keys through XTEST, exactly as told and nothing more
// (xdotool adds modifier events of its own). Arguments: "+Keysym" presses,
// "-Keysym" releases, "sleep:MS" waits. The waits are the server's (XTEST's
// delay) and every event goes out in one batch, so a busy machine cannot
// stretch the gaps between the key times by holding this program back.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "xtest_keys: cannot open the display\n");
    return 2;
  }
  unsigned long delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("sleep:", 0) == 0) {
      delay_ms += static_cast<unsigned long>(std::atoi(arg.c_str() + 6));
      continue;
    }
    if (arg.size() < 2 || (arg[0] != '+' && arg[0] != '-')) {
      std::fprintf(stderr, "xtest_keys: bad argument %s\n", arg.c_str());
      return 2;
    }
    KeySym sym = XStringToKeysym(arg.c_str() + 1);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (code == 0) {
      std::fprintf(stderr, "xtest_keys: no key for %s\n", arg.c_str() + 1);
      return 2;
    }
    XTestFakeKeyEvent(d, code, arg[0] == '+' ? True : False, delay_ms);
    delay_ms = 0;
  }
  XSync(d, False);
  if (delay_ms > 0) ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
  XCloseDisplay(d);
  return 0;
}

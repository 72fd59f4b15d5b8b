#include "platform/desktop.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/paths.h"

extern char** environ;

namespace {

bool haveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

// The window module is loaded only when a display exists, so a headless start
// neither loads nor needs GTK and WebKit.
void* windowModule() {
  static void* module = [] {
    std::string path = executableDir() + "/libnimbrel-window.so";
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }();
  return module;
}

template <class Fn>
Fn windowSymbol(const char* name) {
  if (!haveDisplay()) return nullptr;
  void* m = windowModule();
  return m ? reinterpret_cast<Fn>(dlsym(m, name)) : nullptr;
}

}  // namespace

bool openWindow(const std::string& url, std::string_view iconPng) {
  using OpenFn = int (*)(const char*, const unsigned char*, size_t);
  auto open = windowSymbol<OpenFn>("nimbrel_window_open");
  if (!open) return false;
  return open(url.c_str(), reinterpret_cast<const unsigned char*>(iconPng.data()),
              iconPng.size()) != 0;
}

void openBrowser(const std::string& url) {
  // Started in a grandchild, so nothing waits for it and no zombie is left.
  pid_t child = fork();
  if (child == 0) {
    setsid();
    if (fork() == 0) {
      // The opener's own complaints are not ours to print.
      int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      const char* argv[] = {"xdg-open", url.c_str(), nullptr};
      pid_t ignored;
      posix_spawnp(&ignored, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ);
    }
    _exit(0);
  }
  if (child > 0) waitpid(child, nullptr, 0);
}

void showError(const std::string& text) {
  using ShowFn = int (*)(const char*);
  auto show = windowSymbol<ShowFn>("nimbrel_show_error");
  if (show && show(text.c_str())) return;
  std::fprintf(stderr, "%s\n", text.c_str());
}

void fatal(const std::string& text) {
  showError(text);
  std::fflush(stderr);
  _exit(1);
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

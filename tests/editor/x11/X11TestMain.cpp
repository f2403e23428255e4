// The main of the tests that need a real X server (drags from other X11 programs): it starts
// an Xvfb of its own on a free display (-displayfd), runs the tests with Qt's xcb platform
// on it, and ends the server afterwards (the server also ends when the last client goes). Listing the tests (gtest_discover_tests at build
// time) needs no server and runs offscreen. Otherwise as the main of the other interface tests.
#include "support/gui/InterfaceTests.h"

#include <QByteArray>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

pid_t server = -1;

// Starts Xvfb and returns its display (":N"); empty when it did not come up within a minute.
std::string startServer() {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const std::string fd = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-terminate", "-screen", "0", "1280x1024x24", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const int spawned = posix_spawnp(&server, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    server = -1;
    return {};
  }
  // The server writes its display number and a newline once it accepts connections.
  std::string number;
  pollfd ready{fds[0], POLLIN, 0};
  while (poll(&ready, 1, 60'000) > 0) {
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  return number.empty() ? std::string() : ":" + number;
}

void stopServer() {
  if (server <= 0) return;
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  server = -1;
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (listing) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  } else {
    const std::string display = startServer();
    if (display.empty()) {
      std::fprintf(stderr, "Xvfb did not start (is the package xvfb installed?)\n");
      return 1;
    }
    qputenv("DISPLAY", display.c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    std::atexit(stopServer);
  }
  runInterfaceTests(argc, argv, stopServer);
}

#include <cstdio>
#include <cstdlib>

#include "util/log.h"
#include "vantreld/core/daemon.h"

int main(int argc, char** argv) {
  int status = vantreld::Main(argc, argv);
  // Background tasks that nobody waits for may still be running; leave
  // without running static destructors under them.
  util::log::flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

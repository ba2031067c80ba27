#include "vantreld/core/tasks.h"

#include <exception>
#include <thread>

#include "util/log.h"

namespace vantreld {

void goTask(std::function<void()> f) {
  try {
    std::thread([f = std::move(f)] {
      try {
        f();
      } catch (const std::exception& e) {
        VLOG("background task failed: {}", e.what());
      } catch (...) {
        VLOG("background task failed");
      }
    }).detach();
  } catch (const std::system_error& e) {
    VLOG("cannot start background task: {}", e.what());
  }
}

}  // namespace vantreld

/*
 * Forwards tasks by move, so their captures are not copied here.
 */
#include "vantreld/core/tasks.h"

#include "util/tasks.h"

namespace vantreld {

void goTask(std::string_view what, std::function<void()> f) {
  util::BackgroundTasks().Go(what, std::move(f));
}

}  // namespace vantreld

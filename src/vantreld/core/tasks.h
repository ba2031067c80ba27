// Background tasks that nobody waits for.
#pragma once

#include <functional>

namespace vantreld {

// Runs f on a thread of its own and returns at once. The process may exit
// while f runs, so f must own (shared) everything it uses; an exception
// escaping f is logged and dropped.
void goTask(std::function<void()> f);

}  // namespace vantreld

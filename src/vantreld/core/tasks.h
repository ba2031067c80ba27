// Background tasks that nobody waits for.
#pragma once

#include <functional>
#include <string_view>

namespace vantreld {

// Hands f to the process's bounded task runner (util::BackgroundTasks) and
// returns at once; `what` names the task in the runner's log lines. When the
// runner is full, f waits for a slot or is dropped with a log line. The
// process may exit while f runs, so f must own (shared) everything it uses;
// an exception escaping f is logged and dropped. Safe from any thread.
void goTask(std::string_view what, std::function<void()> f);

}  // namespace vantreld

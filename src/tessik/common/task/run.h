// Run: runs tasks in parallel; the first failure ends the wait at once (the other tasks keep
// running until the links they use are interrupted), as does the context's cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "tessik/common/buf/io.h"
#include "tessik/common/errors/error.h"

namespace tessik::signal {
class Done;
}

namespace tessik::task {

using Task = std::function<boost::asio::awaitable<Error>()>;

// Each task runs as its own coroutine on the caller's executor; cancel may be none.
boost::asio::awaitable<Error> Run(std::shared_ptr<signal::Done> cancel, std::vector<Task> tasks);

// Runs first and, if it succeeded, then.
Task OnSuccess(Task first, Task then);
// A task that closes a writer that can be closed (a pipe's write end).
Task Close(std::shared_ptr<buf::Writer> writer);

}  // namespace tessik::task

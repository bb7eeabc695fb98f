#pragma once

// The main loop with the pass it runs as a parameter. run_collector_runtime is
// this loop around run_collector_pass; nothing else in the program calls it. It
// lets the loop's own tests script what each pass returns, which the peers of a
// real pass could not produce at will.

#include "base/error.h"
#include "runtime/budget.h"
#include "runtime/context.h"
#include "runtime/event_sink.h"
#include "runtime/stop_signal.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace tessil::detail {

using CollectorPass = std::function<boost::asio::awaitable<Result<Duration>>(CollectorContext&, EventSink&)>;

boost::asio::awaitable<Status> run_main_loop(std::unique_ptr<CollectorContext> context, StopReceiver stop,
                                             EventSink& sink, CollectorPass pass);

}  // namespace tessil::detail

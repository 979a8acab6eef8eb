#pragma once
// Turns the operator's signals into the engine's events: SIGTERM and SIGINT
// set the shutdown event, SIGHUP sets the re-initialise event. A signal
// handler only writes to a pipe; a small watcher thread sets the events.
#include "platform/Event.h"

namespace qm {

// The events must outlive the routing. False (errno set) when the pipe or
// the watcher thread cannot be created; a second call replaces the events.
bool RouteSignalsToEvents(Event& shutdown, Event& reinitialize);
// Restores the default actions and stops the watcher.
void StopRoutingSignals();

} // namespace qm

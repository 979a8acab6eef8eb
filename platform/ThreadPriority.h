#pragma once
// Scheduling of the engine's threads. The SMTP sessions hold a client that
// waits for each reply (and sends the message again when it gives up at the
// end of the data), so while the processors are busy they come first; work
// on mail already taken (routing, delivery, POP retrieval) yields to them and
// catches up once intake slows. On idle processors both run at full speed.
namespace qm {

// The nice value of background mail work: a tenth of a session's share of
// busy processors.
inline constexpr int kBackgroundNice = 10;

// Gives the calling thread alone (not its process) the background nice
// value, or leaves it where it is already lower in priority. Threads it
// starts afterwards inherit it. False when the system refused.
bool YieldToIntake();

// The calling thread's nice value.
int CurrentThreadNice();

} // namespace qm

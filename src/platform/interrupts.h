#pragma once
// Ctrl-C and its relatives for a console program, turned into events a helper thread waits
// for: the OS handler itself only records and wakes (nothing else is safe there).
// One watch per process. Not for the plug-in: a host owns its own process's signals.
namespace loom {

// What waitInterruptEvent returns.
constexpr int kInterruptStop = 0;  // the first Ctrl-C: wind down
constexpr int kInterruptQuit = -1; // the watch was stopped
// Any other value: end at once (a second Ctrl-C, a hang-up, termination); pass it to
// endProcessInterrupted.

bool startInterruptEvents(); // false: nothing installed, defaults stay
int waitInterruptEvent();    // blocks until the next event
void stopInterruptEvents();  // defaults again; a waiting thread gets kInterruptQuit
int interruptCount();        // events so far (0 when none came)

// Ends the process as the event itself would have (the signal's own death on Linux).
[[noreturn]] void endProcessInterrupted(int event);

} // namespace loom

/*
** Debuggers: debugpy, listening as Core's import begins when asked for,
** and the time the program spends stopped at a debugger's prompt, which
** is not the call's own nor its time limit's.
*/
#ifndef DEBUGGER_H
#define DEBUGGER_H

#include <cstdint>

/* Before the interpreter starts; a debugpy port other than 0 has debugpy
** listen there as Core's import begins. */
void prepareDebugger(int debugpyPort, bool debugpyWait);

/* From Python 3.8 on, which tells the runner as Core's import begins. */
bool debugpyPossible();

/* debugpy was asked for and could not listen. */
bool debuggerFailed();

/* Between two paced calls: with debugpy listening, its threads run while
** the host thread sleeps, and get the interpreter back at its next call. */
void sleepBetweenCalls(int64_t ns);

/* All the time spent at a debugger's prompt so far, from Python 3.8 on;
** a prompt still open counts up to now. */
int64_t pausedNs();

/* Did a debugger's prompt take the status line down since the last ask? */
bool debuggerHidStatus();

#endif

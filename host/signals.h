/*
** Ctrl-C, SIGTERM, SIGHUP and a closed standard output (SIGPIPE) end the
** run. The handlers only note the signal; a thread of the runner, waiting
** for it, ends the run from a state between two of the calls' updates,
** with every file whole, and the process with status 130, 143, 129 or
** 141, wherever the host thread is: in start-up, inside a call's C code,
** between two calls. A second signal ends the process at once.
*/
#ifndef SIGNALS_H
#define SIGNALS_H

/* Before the interpreter starts, which then leaves SIGINT alone. */
void startEndingBySignals();

/* Before every call: once a signal is noted, no call starts, and the
** process ends from the ending thread. */
void holdWhileEnding();

/* After every call, in case the program took a signal for itself. */
void keepSignalHandlers();

#endif

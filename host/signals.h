/*
** Ctrl-C and SIGTERM end the run. The handlers only note the signal; a
** thread of the runner, waiting for it, ends the run from a state between
** two of the calls' updates, with every file whole, and the process with
** status 130 or 143, wherever the host thread is: in start-up, inside a
** call's C code, between two calls. A second signal ends the process at
** once.
*/
#ifndef SIGNALS_H
#define SIGNALS_H

/* Before the interpreter starts, which then leaves SIGINT alone. */
void startEndingBySignals();

/* After every call, in case the program took a signal for itself. */
void keepSignalHandlers();

#endif

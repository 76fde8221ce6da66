/*
** --timeout: a call that runs longer than the limit gets a CallTimeout
** raised inside it, from a watching thread, through the interpreter's
** pending calls: at once in Python code, as soon as it is back in Python
** when it is blocked in C code. Time stopped in a debugger does not count.
*/
#ifndef TIMEOUT_H
#define TIMEOUT_H

#include <cstdint>

/* Starts the watch; with none started the rest does nothing. */
void startTimeLimit(uint64_t limitNs);

/* Around every call; nested calls are part of the outermost one. */
void callStarts();
/* True when the call ended with a CallTimeout pending. */
bool callEnds();

/* A call that started the interpreter has its clock stopped until Load
** begins; then it gets its whole limit from now. */
bool timeLimitWaits();
void restartTimeLimit();

/* While the program is stopped at a debugger's prompt. */
void pauseTimeLimit(bool paused);

#endif

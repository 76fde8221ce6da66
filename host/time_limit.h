/*
** --timeout: a call that runs longer than the limit gets a CallTimeout
** raised inside it, from a watching thread, through the interpreter's
** pending calls: at once in Python code, as soon as it is back in Python
** when it is blocked in C code. Time stopped in a debugger does not count.
** A call that starts the interpreter has its clock stopped until Load
** begins; then it gets its whole limit.
*/
#ifndef TIME_LIMIT_H
#define TIME_LIMIT_H

#include <cstdint>

/* Before the interpreter starts; with none started the rest does nothing. */
void startTimeLimit(uint64_t limitNs);

/* Around every call; nested calls are part of the outermost one. */
void limitStarts();
/* True when the call ended with a CallTimeout pending. */
bool limitEnds();

/* While the program is stopped at a debugger's prompt. */
void pauseTimeLimit(bool paused);

#endif

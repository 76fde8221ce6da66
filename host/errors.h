/*
** The count of the Python errors that the interpreter reports during the
** run: the tracebacks that each next call prints, and one that the last
** call leaves pending.
*/
#ifndef ERRORS_H
#define ERRORS_H

#include <cstdint>

#include "run.h"

/* Before the interpreter starts. */
void startCountingErrors();

/* After a call: is a Python error left for the next one to print? A
** pending SystemExit is no error report. */
bool checkPending();

/* The error left pending is being printed, and counted as it is: by the
** next call, a reload, or the module's exit handler. */
void pendingPrinted();

/* The errors so far, the one left pending included; of them, the
** CallTimeouts of --timeout. */
uint64_t pythonErrors();
uint64_t timeouts();

/* The error that a call left pending, left as it is. */
ErrorText describePending();

/* After a call, once the interpreter is up: notes, the first time only,
** whether Core was imported and holds a callable Main. */
void notePackage();
bool coreImported();
bool mainFound();

/* The first error reported, or the one left pending; null: none yet. */
const FirstError *firstError();

#endif

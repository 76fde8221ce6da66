/*
** The count of the Python errors that the interpreter reports during the
** run: the tracebacks that each next call prints, and one that the last
** call leaves pending.
*/
#ifndef ERRORS_H
#define ERRORS_H

#include <cstdint>
#include <string>

struct PythonErrors {
  uint64_t reported = 0;
  uint64_t timeoutsReported = 0;  /* of them, the CallTimeouts of --timeout */
  bool pending = false;  /* the last call left one for the next to print */
  bool pendingTimeout = false;

  uint64_t total() const { return reported + (pending ? 1 : 0); }
  uint64_t timeouts() const { return timeoutsReported + (pendingTimeout ? 1 : 0); }
};

extern PythonErrors pythonErrors;

/* Before the interpreter starts. */
void watchErrors();

/* After a call: is a Python error left for the next one to print? A
** pending SystemExit is no error report. */
bool checkPending();

/* The error that a call left pending, left as it is: its first line
** ("ValueError: the message") and where it was raised ("Core.py:12 in
** Main"), as the traceback that prints it next will show them. */
struct ErrorText {
  std::string headline, where;
};

ErrorText describePending();

#endif

/*
** The runner's own side inside the interpreter: the built-in module
** vantor_run (vantor_run.py), and the time the program spends stopped at
** a debugger's prompt, which is not the call's own.
*/
#ifndef PYTHON_H
#define PYTHON_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

/* Before the interpreter starts; a debugpy port other than 0 has debugpy
** listen there as Core's import begins. */
void preparePython(int debugpyPort, bool debugpyWait);

/* From Python 3.8 on, which tells the runner as Core's import begins. */
bool debugpyPossible();

/* debugpy was asked for and could not listen. */
bool debuggerFailed();

/* Between two paced calls: with debugpy listening, its threads run while
** the host thread sleeps, and get the interpreter back at its next call. */
void sleepBetweenCalls(int64_t ns);

/* An attribute of vantor_run, a new reference; null with the error
** cleared when there is none (the interpreter is not up). */
PyObject *runnerAttribute(const char *name);

/* Is a debugger's code running, the program stopped in it? */
bool inDebugger();

/* All the time spent at a debugger's prompt so far, from Python 3.8 on;
** a prompt still open counts up to now. */
int64_t pausedNs();

/* Did a debugger's prompt take the status line down since the last ask? */
bool debuggerHidStatus();

#endif

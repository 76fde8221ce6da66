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

/* Before the interpreter starts. */
void preparePython();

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

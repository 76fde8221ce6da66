/*
** The runner's own side inside the interpreter, the built-in module
** vantor_run (vantor_run.py): what the rest of the runner takes from it.
*/
#ifndef VANTOR_RUN_H
#define VANTOR_RUN_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Before the interpreter starts: vantor_run is built in, and imported as
** Core's import begins, before any call's time limit can strike. False
** when the interpreter cannot take another built-in module. */
bool prepareRunnerModule();

/* An attribute of vantor_run, a new reference; null with the error
** cleared when there is none (the interpreter is not up). Any error that
** the program left pending stays pending. */
PyObject *runnerAttribute(const char *name);

/* Is this audit event the start of Core's import? */
bool importsCore(const char *event, PyObject *args);

/* Is a debugger's code running, the program stopped in it? */
bool inDebugger();

#endif

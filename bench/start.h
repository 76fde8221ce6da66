/*
** The module's start-up without Lua: its own interpreter start and search
** path, then the import of Core from the working directory. What the
** benchmark's own embedders measure against.
*/
#ifndef BENCH_START_H
#define BENCH_START_H

#include "Calls.h"
#include "Interpreter.h"


/* Returns Core, or null with the error printed. */
static PyObject *startCore()
{
  startInterpreter();
  if (!Py_IsInitialized())
    return nullptr;
  addProgramPaths();
  PyObject *core = PyImport_ImportModule("Core");
  if (core == nullptr)
    PyErr_Print();
  return core;
}


/* Calls Core's function name as the module does, its error printed. */
static bool callCore(PyObject *core, const char *name)
{
  PyObject *key = PyUnicode_InternFromString(name);
  PyObject *fetched;
  callCoreFunction(core, key, &fetched);
  Py_DECREF(key);
  bool ok = !PyErr_Occurred();
  if (!ok)
    PyErr_Print();
  return ok;
}

#endif

/*
** Core's calls: where the import finds the program, and the interpreter
** calls of one call of a function of Core, as the module makes them on
** every userMain. The benchmark's floors are built from the same lines.
*/
#ifndef VANTOR_CALLS_H
#define VANTOR_CALLS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Printer.h"

/* The quickest call with no arguments that each version has. */
#if PY_VERSION_HEX >= 0x03090000
#define callNoArgs PyObject_CallNoArgs
#else
#define callNoArgs _PyObject_CallNoArg
#endif


/* The folder AI under the working directory, and the lib folder beside
** it, on the search path. */
inline void addProgramPaths()
{
  PyRun_SimpleStringFlags("import sys,os", nullptr);
  PyRun_SimpleStringFlags("sys.path.append(os.path.join(os.getcwd(),'AI'))", nullptr);
  PyRun_SimpleStringFlags("sys.path.append(os.path.join(os.path.join(os.getcwd(),'..'),'lib'))", nullptr);
}


/* Calls core's function name with no arguments, the function held in
** *fetched while it runs; its error stays pending. A nested call, from the
** function through the host's Lua, may overwrite *fetched: only this
** call's own reference is released. */
inline void callCoreFunction(PyObject *core, PyObject *name, PyObject **fetched)
{
  PyObject *function = *fetched = PyObject_GetAttr(core, name);
  if (function == nullptr)
    return;
  Py_XDECREF(callNoArgs(function));
  Py_DECREF(function);
}


/* One dispatch call: the error the last call left pending printed first,
** then Main, unless Core never came in. */
inline void dispatchCall(PyObject *core, PyObject *mainName, PyObject **fetched)
{
  if (PyErr_Occurred())
    printError();
  if (core == nullptr)
    return;
  callCoreFunction(core, mainName, fetched);
}

#endif

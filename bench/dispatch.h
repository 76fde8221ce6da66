/*
** The interpreter calls of one dispatch call: as the module makes them, the
** physical floor that the benchmark sets a dispatch call beside, and as it
** made them before, with a name string made on every lookup and the
** general call.
*/
#ifndef BENCH_DISPATCH_H
#define BENCH_DISPATCH_H

#include "Calls.h"


/* name is "Main", made once. */
static inline void dispatchCalls(PyObject *core, PyObject *name)
{
  PyObject *fetched;
  dispatchCall(core, name, &fetched);
}


static inline void oldDispatchCalls(PyObject *core)
{
  if (!Py_IsInitialized())
    return;
  if (PyErr_Occurred()) {
    PyErr_PrintEx(0);
    PyErr_Clear();
  }
  PyObject *fetched = PyObject_GetAttrString(core, "Main");
  if (fetched == nullptr)
    return;
  Py_XDECREF(PyObject_CallObject(fetched, nullptr));
  Py_XDECREF(fetched);
}

#endif

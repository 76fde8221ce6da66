/*
** The interpreter calls of one dispatch call, as the module makes them:
** the floor that the benchmark sets a dispatch call beside.
*/
#ifndef BENCH_DISPATCH_H
#define BENCH_DISPATCH_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>


static inline void dispatchCalls(PyObject *core)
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

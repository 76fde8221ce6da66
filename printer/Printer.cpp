/*
** The one printer of a Python error that a Python program cannot turn
** into the end of its host.
*/

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Printer.h"


#if PY_VERSION_HEX < 0x03080000
static void flushStderr()
{
  PyObject *stream = PySys_GetObject("stderr");  /* borrowed */
  if (stream != nullptr && stream != Py_None)
    Py_XDECREF(PyObject_CallMethod(stream, "flush", nullptr));
  PyErr_Clear();
}
#endif


/* As PyErr_PrintEx(0) prints, but PyErr_PrintEx finalizes the interpreter
** and exits when the error, or what sys.excepthook raises, is a
** SystemExit, and a Python program does not end its host. An error raised
** at the deepest re-entry gets some room over the recursion limit to print
** its traceback in. */
void printError()
{
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr)
    PyException_SetTraceback(value, traceback);
  int limit = Py_GetRecursionLimit();
  Py_SetRecursionLimit(limit + 50);
  PyObject *hook = PySys_GetObject("excepthook");  /* borrowed */
  PyObject *result = nullptr;
#if PY_VERSION_HEX >= 0x03080000
  /* Audit hooks learn of the print, as PyErr_PrintEx tells them. */
  if (PySys_Audit("sys.excepthook", "OOOO", hook != nullptr ? hook : Py_None, type, value,
                  traceback != nullptr ? traceback : Py_None) < 0)
    PyErr_Clear();
#endif
  if (hook != nullptr)
    result = PyObject_CallFunctionObjArgs(hook, type, value,
                                          traceback != nullptr ? traceback : Py_None, nullptr);
  if (result == nullptr) {
    if (hook != nullptr) {
      PyObject *hookType, *hookValue, *hookTraceback;
      PyErr_Fetch(&hookType, &hookValue, &hookTraceback);
      PyErr_NormalizeException(&hookType, &hookValue, &hookTraceback);
      PySys_WriteStderr("Error in sys.excepthook:\n");
      PyErr_Display(hookType, hookValue, hookTraceback);
      PySys_WriteStderr("\nOriginal exception was:\n");
      Py_XDECREF(hookType);
      Py_XDECREF(hookValue);
      Py_XDECREF(hookTraceback);
    }
    else
      PySys_WriteStderr("sys.excepthook is missing\n");
    PyErr_Display(type, value, traceback);
  }
  Py_SetRecursionLimit(limit);
#if PY_VERSION_HEX < 0x03080000
  flushStderr();  /* later versions flush what they print */
#endif
  Py_XDECREF(result);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_Clear();
}

/*
** The one printer of a Python error that a Python program cannot turn
** into the end of its host.
*/

#include "Printer.h"


#define LEFT_OUT "(%zd more chained exceptions left out)\n"


/* The link after this one, as printing follows them; borrowed, or null. */
static PyObject *nextLink(PyObject *exception)
{
  PyObject *next = PyException_GetCause(exception);
  if (next == nullptr && !reinterpret_cast<PyBaseExceptionObject *>(exception)->suppress_context)
    next = PyException_GetContext(exception);
  Py_XDECREF(next);  /* the link before holds it */
  return next != nullptr && PyExceptionInstance_Check(next) ? next : nullptr;
}


/* Where a chain was cut while it is printed, and what was there. */
struct Cut {
  PyObject *link;  /* the last link shown, or null where the chain is short enough */
  PyObject *cause, *context;
  char suppressContext;
  Py_ssize_t leftOut;
};


/* Counts the links, each once (a chain may run in a circle), and cuts
** after the first CHAIN_SHOWN. */
static Cut cutChain(PyObject *exception)
{
  Cut cut = {};
  PyObject *seen = PySet_New(nullptr);
  Py_ssize_t links = 0;
  for (PyObject *link = exception; seen != nullptr && link != nullptr; link = nextLink(link)) {
    PyObject *key = PyLong_FromVoidPtr(link);
    if (key == nullptr || PySet_Contains(seen, key) != 0 || PySet_Add(seen, key) != 0) {
      Py_XDECREF(key);
      break;
    }
    Py_DECREF(key);
    if (++links == CHAIN_SHOWN)
      cut.link = link;
  }
  Py_XDECREF(seen);
  PyErr_Clear();  /* out of memory: the count so far */
  if (cut.link == nullptr || links == CHAIN_SHOWN)
    return Cut();
  cut.leftOut = links - CHAIN_SHOWN;
  Py_INCREF(cut.link);
  cut.cause = PyException_GetCause(cut.link);
  cut.context = PyException_GetContext(cut.link);
  cut.suppressContext = reinterpret_cast<PyBaseExceptionObject *>(cut.link)->suppress_context;
  PyException_SetCause(cut.link, nullptr);
  PyException_SetContext(cut.link, nullptr);
  return cut;
}


static void restoreChain(const Cut &cut)
{
  if (cut.link == nullptr)
    return;
  PyException_SetCause(cut.link, cut.cause);
  PyException_SetContext(cut.link, cut.context);
  reinterpret_cast<PyBaseExceptionObject *>(cut.link)->suppress_context = cut.suppressContext;
  Py_DECREF(cut.link);
}


/* PyErr_Display, the chain cut. */
static void display(PyObject *type, PyObject *value, PyObject *traceback)
{
  Cut shown = value != nullptr && PyExceptionInstance_Check(value) ? cutChain(value) : Cut();
  PyErr_Display(type, value, traceback);
  if (shown.leftOut > 0)
    PySys_FormatStderr(LEFT_OUT, shown.leftOut);
  restoreChain(shown);
}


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
  Cut shown = value != nullptr && PyExceptionInstance_Check(value) ? cutChain(value) : Cut();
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
      display(hookType, hookValue, hookTraceback);
      PySys_WriteStderr("\nOriginal exception was:\n");
      Py_XDECREF(hookType);
      Py_XDECREF(hookValue);
      Py_XDECREF(hookTraceback);
    }
    else
      PySys_WriteStderr("sys.excepthook is missing\n");
    PyErr_Display(type, value, traceback);
  }
  if (shown.leftOut > 0)
    PySys_FormatStderr(LEFT_OUT, shown.leftOut);
  restoreChain(shown);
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


PyObject *formatError(PyObject *exception)
{
  PyObject *module = PyImport_ImportModule("traceback");
  if (module == nullptr)
    return nullptr;
  Cut shown = cutChain(exception);
  PyObject *traceback = PyException_GetTraceback(exception);
  PyObject *lines = PyObject_CallMethod(module, "format_exception", "OOO", Py_TYPE(exception),
                                        exception, traceback != nullptr ? traceback : Py_None);
  restoreChain(shown);
  Py_XDECREF(traceback);
  Py_DECREF(module);
  if (lines != nullptr && shown.leftOut > 0) {
    PyObject *line = PyUnicode_FromFormat(LEFT_OUT, shown.leftOut);
    if (line == nullptr || PyList_Append(lines, line) != 0)
      Py_CLEAR(lines);
    Py_XDECREF(line);
  }
  if (lines == nullptr)
    return nullptr;
  PyObject *empty = PyUnicode_FromString("");
  PyObject *text = empty != nullptr ? PyUnicode_Join(empty, lines) : nullptr;
  Py_XDECREF(empty);
  Py_DECREF(lines);
  return text;
}

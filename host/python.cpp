/*
** The built-in module vantor_run, and the watch on the debugger's prompts
** through the interpreter's audit events for input().
*/

#include "python.h"

#include <frameobject.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "record.h"
#include "status.h"
#include "timeout.h"
#include "vantor_run.h"

static int debugpyPort = 0;
static bool debugpyWait = false;
static bool debugpyTried = false, debugpyListening = false;
static int64_t pausedTotal = 0;
static int64_t pausedSince = 0;  /* 0: at no prompt */
static bool statusHidden = false;


static PyModuleDef runnerDefinition = {PyModuleDef_HEAD_INIT, "vantor_run", nullptr, -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr};


static PyObject *openRunnerModule()
{
  PyObject *module = PyModule_Create(&runnerDefinition);
  if (module == nullptr)
    return nullptr;
  PyObject *names = PyModule_GetDict(module);  /* borrowed */
  PyObject *code = Py_CompileString(RUNNER_PYTHON, "vantor_run.py", Py_file_input);
  PyObject *result = nullptr;
  if (code != nullptr && PyDict_SetItemString(names, "__builtins__", PyEval_GetBuiltins()) == 0)
    result = PyEval_EvalCode(code, names, names);
  Py_XDECREF(code);
  if (result == nullptr) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_DECREF(result);
  return module;
}


/* Imported once, at the latest as Core's import begins: an import later
** would run Python code where a time limit may strike. */
static PyObject *runnerModule()
{
  static PyObject *module = nullptr;
  if (module == nullptr && Py_IsInitialized()) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    module = PyImport_ImportModule("vantor_run");
    if (module == nullptr)
      PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  }
  return module;
}


PyObject *runnerAttribute(const char *name)
{
  PyObject *module = runnerModule();
  if (module == nullptr)
    return nullptr;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);  /* the program's error stays pending */
  PyObject *attribute = PyObject_GetAttrString(module, name);
  if (attribute == nullptr)
    PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return attribute;
}


bool inDebugger()
{
  PyObject *check = runnerAttribute("in_debugger");
  if (check == nullptr)
    return false;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject *result = PyObject_CallObject(check, nullptr);
  bool debugging = result == Py_True;
  Py_XDECREF(result);
  Py_DECREF(check);
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return debugging;
}


#if PY_VERSION_HEX >= 0x03080000
/* vantor_run.listen, once; false with its error set. */
static bool listen()
{
  debugpyTried = true;
  PyObject *function = runnerAttribute("listen");
  if (function == nullptr)
    return true;
  PyObject *result = PyObject_CallFunction(function, "ii", debugpyPort, debugpyWait ? 1 : 0);
  Py_DECREF(function);
  Py_XDECREF(result);
  debugpyListening = result != nullptr;
  return debugpyListening;
}


/* In a call that starts the interpreter, a time limit starts with Load:
** the interpreter's start-up and Core's import are not Main or Load. */
static int watchForLoad(PyObject *, PyFrameObject *frame, int what, PyObject *)
{
  if (!timeLimitWaits()) {  /* a Core with no Load: the call is over */
    PyEval_SetProfile(nullptr, nullptr);
    return 0;
  }
  if (what != PyTrace_CALL)
    return 0;
  PyObject *globals = PyEval_GetGlobals();  /* the frame called: borrowed */
  PyObject *module = globals != nullptr ? PyDict_GetItemString(globals, "__name__") : nullptr;
  if (module == nullptr || !PyUnicode_Check(module) ||
      PyUnicode_CompareWithASCIIString(module, "Core") != 0)
    return 0;
  PyObject *code = PyObject_GetAttrString(reinterpret_cast<PyObject *>(frame), "f_code");
  PyObject *name = code != nullptr ? PyObject_GetAttrString(code, "co_name") : nullptr;
  bool load = name != nullptr && PyUnicode_Check(name) &&
              PyUnicode_CompareWithASCIIString(name, "Load") == 0;
  Py_XDECREF(name);
  Py_XDECREF(code);
  PyErr_Clear();
  if (load) {
    PyEval_SetProfile(nullptr, nullptr);
    restartTimeLimit();
  }
  return 0;
}


/* debugpy listens, and a time limit waits for Load, as Core's import
** begins. And pdb reads its commands with input():
** the time from its prompt to the answer is the person's, not the call's. */
static int watchEvents(const char *event, PyObject *args, void *)
{
  if (std::strcmp(event, "import") == 0) {
    PyObject *name = PyTuple_Size(args) > 0 ? PyTuple_GetItem(args, 0) : nullptr;
    bool core = name != nullptr && PyUnicode_Check(name) &&
                PyUnicode_CompareWithASCIIString(name, "Core") == 0;
    PyErr_Clear();
    if (core)
      runnerModule();
    if (core && debugpyPort != 0 && !debugpyTried && !listen())
      return -1;  /* Core's import fails with the reason */
    if (core && timeLimitWaits())
      PyEval_SetProfile(watchForLoad, nullptr);
  }
  else if (std::strcmp(event, "builtins.input") == 0 && pausedSince == 0 && inDebugger()) {
    pausedSince = clockNs();
    pauseTimeLimit(true);
    if (statusShown()) {
      hideStatus();
      statusHidden = true;
    }
  }
  else if (std::strcmp(event, "builtins.input/result") == 0 && pausedSince != 0) {
    pausedTotal += clockNs() - pausedSince;
    pausedSince = 0;
    pauseTimeLimit(false);
  }
  return 0;
}
#endif


void preparePython(int port, bool wait)
{
  debugpyPort = port;
  debugpyWait = wait;
  PyImport_AppendInittab("vantor_run", openRunnerModule);
#if PY_VERSION_HEX >= 0x03080000
  PySys_AddAuditHook(watchEvents, nullptr);
#endif
}


int64_t pausedNs()
{
  return pausedTotal + (pausedSince != 0 ? clockNs() - pausedSince : 0);
}


bool debuggerHidStatus()
{
  bool hidden = statusHidden;
  statusHidden = false;
  return hidden;
}


bool debugpyPossible()
{
  return PY_VERSION_HEX >= 0x03080000;
}


bool debuggerFailed()
{
  return debugpyTried && !debugpyListening;
}


void sleepBetweenCalls(int64_t ns)
{
  PyThreadState *held = debugpyListening && PyGILState_Check() ? PyEval_SaveThread() : nullptr;
  std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  if (held != nullptr)
    PyEval_RestoreThread(held);
}

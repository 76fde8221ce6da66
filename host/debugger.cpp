/*
** debugpy through vantor_run.listen, and the debugger's prompts through
** the interpreter's audit events for input().
*/

#include "debugger.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "clock.h"
#include "status.h"
#include "time_limit.h"
#include "vantor_run.h"

static int debugpyPort = 0;
static bool debugpyWait = false;
static bool debugpyTried = false, debugpyListening = false;
static int64_t pausedTotal = 0;
static int64_t pausedSince = 0;  /* 0: at no prompt */
static bool statusHidden = false;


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


/* debugpy listens as Core's import begins. And pdb reads its commands
** with input(): the time from its prompt to the answer is the person's,
** not the call's. */
static int followPrompts(const char *event, PyObject *args, void *)
{
  if (std::strcmp(event, "import") == 0) {
    if (debugpyPort != 0 && !debugpyTried && importsCore(event, args) && !listen())
      return -1;  /* Core's import fails with the reason */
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


void prepareDebugger(int port, bool wait)
{
  debugpyPort = port;
  debugpyWait = wait;
#if PY_VERSION_HEX >= 0x03080000
  PySys_AddAuditHook(followPrompts, nullptr);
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

/*
** The time limit of a call. The watching thread never touches the
** interpreter: it asks the host thread, through Py_AddPendingCall, to
** look at itself, and the host thread raises the exception, or finds
** itself in a debugger and starts the clock again.
*/

#include "time_limit.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000
#include <frameobject.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "clock.h"
#include "vantor_run.h"

/* While a debugger runs, it looks again this often, so that the call gets
** nearly its whole limit once the debugger lets it go. */
static const int64_t RECHECK_NS = 10000000;

struct Limit {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t limitNs = 0;   /* 0: no limit */
  int depth = 0;          /* calls in progress, nested ones included */
  uintptr_t call = 0;     /* the outermost one's number */
  int64_t deadline = 0;
  int64_t recheck = 0;    /* 0: none before the deadline */
  int64_t pausedSince = 0;
  bool asked = false;     /* a look is pending in the host thread */
  bool raised = false;    /* this call got a CallTimeout */
};

/* Never destroyed: the thread waits on it until the process ends. */
static Limit &limit = *new Limit;


/* In the host thread, at the interpreter's next chance. */
static int checkDeadline(void *argument)
{
  bool debugging = inDebugger();
  std::unique_lock<std::mutex> hold(limit.lock);
  limit.asked = false;
  limit.changed.notify_all();
  if (reinterpret_cast<uintptr_t>(argument) != limit.call || limit.depth == 0)
    return 0;
  int64_t now = clockNs();
  if (debugging) {
    limit.deadline = now + static_cast<int64_t>(limit.limitNs);
    limit.recheck = now + RECHECK_NS;
    return 0;
  }
  limit.recheck = 0;
  if (now < limit.deadline)
    return 0;
  /* a program that catches it gets the limit again */
  limit.deadline = now + static_cast<int64_t>(limit.limitNs);
  limit.raised = true;
  double ms = static_cast<double>(limit.limitNs) / 1e6;
  hold.unlock();
  PyObject *type = runnerAttribute("CallTimeout");
  if (type == nullptr)
    return 0;
  char message[80];
  std::snprintf(message, sizeof message, "ran longer than --timeout %g ms", ms);
  PyErr_SetString(type, message);
  Py_DECREF(type);
  return -1;
}


static void keepTime()
{
  std::unique_lock<std::mutex> hold(limit.lock);
  for (;;) {
    if (limit.depth == 0 || limit.pausedSince != 0 || limit.asked) {
      limit.changed.wait(hold);
      continue;
    }
    int64_t due = limit.recheck != 0 && limit.recheck < limit.deadline ? limit.recheck
                                                                       : limit.deadline;
    int64_t now = clockNs();
    if (due == INT64_MAX) {
      limit.changed.wait(hold);
      continue;
    }
    if (now < due) {
      limit.changed.wait_for(hold, std::chrono::nanoseconds(due - now));
      continue;
    }
    limit.asked = true;
    void *call = reinterpret_cast<void *>(limit.call);
    hold.unlock();
    while (Py_AddPendingCall(checkDeadline, call) != 0)  /* the queue is full */
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    /* A pending call from a thread other than the host's does not always
    ** wake the interpreter's loop; asking for the lock does. */
    PyGILState_Release(PyGILState_Ensure());
    hold.lock();
  }
}


#if PY_VERSION_HEX >= 0x03080000
static bool timeLimitWaits()
{
  std::lock_guard<std::mutex> hold(limit.lock);
  return limit.limitNs != 0 && limit.depth > 0 && limit.deadline == INT64_MAX;
}


static void restartTimeLimit()
{
  std::lock_guard<std::mutex> hold(limit.lock);
  limit.deadline = clockNs() + static_cast<int64_t>(limit.limitNs);
  limit.changed.notify_all();
}


/* In a call that starts the interpreter, a time limit starts with Load:
** the interpreter's start-up and Core's import are not Main or Load. */
static int awaitLoad(PyObject *, PyFrameObject *frame, int what, PyObject *)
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


/* As Core's import begins, the wait for Load does too. */
static int awaitLoadWithCore(const char *event, PyObject *args, void *)
{
  if (importsCore(event, args) && timeLimitWaits())
    PyEval_SetProfile(awaitLoad, nullptr);
  return 0;
}
#endif


void startTimeLimit(uint64_t limitNs)
{
  limit.limitNs = limitNs;
#if PY_VERSION_HEX >= 0x03080000
  PySys_AddAuditHook(awaitLoadWithCore, nullptr);
#endif
  std::thread(keepTime).detach();
}


void limitStarts()
{
  if (limit.limitNs == 0)
    return;
  std::lock_guard<std::mutex> hold(limit.lock);
  if (limit.depth++ > 0)
    return;
  limit.call++;
  /* The interpreter's start-up and Core's import are not the program's
  ** Main or Load: a call that starts the interpreter gets its limit as
  ** Load begins. */
  limit.deadline = Py_IsInitialized() ? clockNs() + static_cast<int64_t>(limit.limitNs) : INT64_MAX;
  limit.recheck = 0;
  limit.raised = false;
  limit.changed.notify_all();
}


bool limitEnds()
{
  if (limit.limitNs == 0)
    return false;
  std::unique_lock<std::mutex> hold(limit.lock);
  if (--limit.depth > 0)
    return false;
  limit.changed.notify_all();
  if (!limit.raised)
    return false;
  hold.unlock();
  PyObject *type = runnerAttribute("CallTimeout");
  bool pending = type != nullptr && PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(type);
  Py_XDECREF(type);
  return pending;
}


void pauseTimeLimit(bool paused)
{
  if (limit.limitNs == 0)
    return;
  std::lock_guard<std::mutex> hold(limit.lock);
  int64_t now = clockNs();
  if (paused)
    limit.pausedSince = now;
  else if (limit.pausedSince != 0) {
    limit.deadline += now - limit.pausedSince;
    limit.pausedSince = 0;
  }
  limit.changed.notify_all();
}

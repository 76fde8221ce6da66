/*
** Counting the Python errors that are reported, whoever prints them and
** whatever sys.excepthook the program sets.
*/

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "errors.h"

#include "vantor_run.h"

/* Read by the end of the run, from whichever thread. */
static struct {
  std::atomic<uint64_t> printed{0};
  std::atomic<uint64_t> timeoutsPrinted{0};  /* of them, the CallTimeouts of --timeout */
  std::atomic<bool> pending{false};  /* the last call left one for the next to print */
  std::atomic<bool> pendingTimeout{false};
} counts;


/* Taken under the interpreter's lock, read by the end of the run. */
static struct {
  std::mutex lock;    /* held to store or read, never over Python's code */
  std::atomic<bool> taken{false};
  FirstError error;
} first;

static struct {
  std::atomic<bool> noted{false}, core{false}, main{false};
} package;


static std::string strOf(PyObject *object);
static PyObject *attribute(PyObject *object, const char *name);
static PyObject *innermost(PyObject *traceback);


/* The first line of a text, cut to at most limit bytes, not inside a
** UTF-8 sequence. */
static std::string firstLine(std::string text, size_t limit)
{
  text = text.substr(0, text.find('\n'));
  if (text.size() > limit) {
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      end--;
    text.resize(end);
  }
  return text;
}


/* Keeps the first error reported: its type's name, where it was raised
** and its message; leaves any error that is set as it is. */
static void takeFirst(PyObject *type, PyObject *value, PyObject *traceback)
{
  if (first.taken || type == nullptr || !PyExceptionClass_Check(type))
    return;
  PyObject *pending, *pendingValue, *pendingTraceback;
  PyErr_Fetch(&pending, &pendingValue, &pendingTraceback);
  FirstError error;
  error.type = PyExceptionClass_Name(type);
  std::string::size_type dot = error.type.rfind('.');
  if (dot != std::string::npos)
    error.type.erase(0, dot + 1);
  error.message = firstLine(value != nullptr ? strOf(value) : std::string(), 500);
  error.line = 0;
  PyObject *file = nullptr, *line = nullptr;
  if (value != nullptr && PyErr_GivenExceptionMatches(type, PyExc_SyntaxError)) {
    /* where the bad source is, as its traceback shows it */
    file = attribute(value, "filename");
    line = attribute(value, "lineno");
    PyObject *message = attribute(value, "msg");
    if (message != nullptr && message != Py_None)
      error.message = firstLine(strOf(message), 500);
    Py_XDECREF(message);
  }
  if (file == nullptr || file == Py_None || line == nullptr || line == Py_None) {
    Py_XDECREF(file);
    Py_XDECREF(line);
    PyObject *last = innermost(traceback);
    PyObject *frame = attribute(last, "tb_frame");
    PyObject *code = attribute(frame, "f_code");
    file = attribute(code, "co_filename");
    line = attribute(last, "tb_lineno");
    for (PyObject *object : {last, frame, code})
      Py_XDECREF(object);
  }
  if (file != nullptr && file != Py_None)
    error.file = firstLine(strOf(file), 1000);
  if (line != nullptr && PyLong_Check(line))
    error.line = PyLong_AsLong(line);
  Py_XDECREF(file);
  Py_XDECREF(line);
  PyErr_Clear();
  PyErr_Restore(pending, pendingValue, pendingTraceback);
  std::lock_guard<std::mutex> hold(first.lock);
  if (!first.taken) {
    first.error = std::move(error);
    first.taken = true;
  }
}


static bool isTimeout(PyObject *type)
{
  PyObject *callTimeout = runnerAttribute("CallTimeout");
  Py_XDECREF(callTimeout);
  return callTimeout != nullptr && type == callTimeout;
}


static void counted(PyObject *type, PyObject *value, PyObject *traceback)
{
  takeFirst(type, value, traceback);
  counts.printed++;
  if (isTimeout(type))
    counts.timeoutsPrinted++;
}


#if PY_VERSION_HEX >= 0x03080000
/* Every report of an error goes through PyErr_Print* or the module's own
** printing, which raise this audit event before they call sys.excepthook. */
static int countErrors(const char *event, PyObject *args, void *)
{
  if (std::strcmp(event, "sys.excepthook") == 0 && PyTuple_Size(args) > 3)
    counted(PyTuple_GetItem(args, 1), PyTuple_GetItem(args, 2), PyTuple_GetItem(args, 3));
  return 0;
}

void startCountingErrors()
{
  PySys_AddAuditHook(countErrors, nullptr);
}

static void wrapExcepthook()
{
}
#else
/* No audit hooks before 3.8: wrap sys.excepthook once the interpreter is
** up, chaining to the hook that was there. */
static PyObject *previousHook = nullptr;

static PyObject *countingHook(PyObject *, PyObject *args)
{
  if (PyTuple_Size(args) > 2)
    counted(PyTuple_GetItem(args, 0), PyTuple_GetItem(args, 1), PyTuple_GetItem(args, 2));
  return PyObject_CallObject(previousHook, args);
}

static PyMethodDef countingHookDef = {"excepthook", countingHook, METH_VARARGS, nullptr};

void startCountingErrors()
{
}

static void wrapExcepthook()
{
  if (previousHook != nullptr || !Py_IsInitialized())
    return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);  /* the program's error stays pending */
  previousHook = PySys_GetObject("excepthook");  /* borrowed */
  Py_XINCREF(previousHook);
  PyObject *hook = PyCFunction_New(&countingHookDef, nullptr);
  if (previousHook == nullptr || hook == nullptr || PySys_SetObject("excepthook", hook) != 0)
    PyErr_Clear();
  Py_XDECREF(hook);
  PyErr_Restore(type, value, traceback);
}
#endif


bool checkPending()
{
  wrapExcepthook();
  counts.pending = Py_IsInitialized() && PyErr_Occurred() != nullptr &&
                   !PyErr_ExceptionMatches(PyExc_SystemExit);
  counts.pendingTimeout = false;
  if (counts.pending) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    counts.pendingTimeout = isTimeout(type);
    takeFirst(type, value, traceback);
    PyErr_Restore(type, value, traceback);
  }
  return counts.pending;
}


void pendingPrinted()
{
  counts.pending = counts.pendingTimeout = false;
}


uint64_t pythonErrors()
{
  return counts.printed + (counts.pending ? 1 : 0);
}


uint64_t timeouts()
{
  return counts.timeoutsPrinted + (counts.pendingTimeout ? 1 : 0);
}


/* str() of an object as UTF-8, whatever it holds; empty when it fails. */
static std::string strOf(PyObject *object)
{
  std::string result;
  PyObject *string = object != nullptr ? PyObject_Str(object) : nullptr;
  PyObject *bytes = string != nullptr ? PyUnicode_AsEncodedString(string, "utf-8", "backslashreplace")
                                      : nullptr;
  if (bytes != nullptr)
    result.assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_XDECREF(bytes);
  Py_XDECREF(string);
  PyErr_Clear();
  return result;
}


static PyObject *attribute(PyObject *object, const char *name)
{
  PyObject *value = object != nullptr ? PyObject_GetAttrString(object, name) : nullptr;
  if (value == nullptr)
    PyErr_Clear();
  return value;
}


/* The innermost frame of a traceback, where it ends; a new reference. */
static PyObject *innermost(PyObject *traceback)
{
  PyObject *last = traceback;
  Py_XINCREF(last);
  for (PyObject *next; (next = attribute(last, "tb_next")) != nullptr;) {
    if (next == Py_None) {
      Py_DECREF(next);
      break;
    }
    Py_DECREF(last);
    last = next;
  }
  return last;
}


ErrorText describePending()
{
  ErrorText error;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  error.headline = type != nullptr && PyExceptionClass_Check(type) ? PyExceptionClass_Name(type) : "?";
  std::string::size_type dot = error.headline.rfind('.');
  if (dot != std::string::npos)
    error.headline.erase(0, dot + 1);
  std::string message = strOf(value);
  message = message.substr(0, message.find('\n'));
  if (!message.empty())
    error.headline += ": " + message;
  PyObject *last = innermost(traceback);
  PyObject *frame = attribute(last, "tb_frame");
  PyObject *code = attribute(frame, "f_code");
  PyObject *file = attribute(code, "co_filename");
  PyObject *function = attribute(code, "co_name");
  PyObject *line = attribute(last, "tb_lineno");
  if (file != nullptr && line != nullptr) {
    std::string path = strOf(file);
    error.where = path.substr(path.find_last_of("/\\") + 1) + ":" + strOf(line) + " in " + strOf(function);
  }
  for (PyObject *object : {last, frame, code, file, function, line})
    Py_XDECREF(object);
  PyErr_Restore(type, value, traceback);
  return error;
}


void notePackage()
{
  if (package.noted || !Py_IsInitialized())
    return;
  package.noted = true;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);  /* the program's error stays pending */
  PyObject *core = PyDict_GetItemString(PyImport_GetModuleDict(), "Core");  /* borrowed */
  package.core = core != nullptr && core != Py_None;
  /* from its namespace alone: a module's __getattr__ is the program's own
  ** code, which runs when the module calls it, not when the runner looks */
  PyObject *names = package.core && PyModule_Check(core) ? PyModule_GetDict(core) : nullptr;
  PyObject *main = names != nullptr ? PyDict_GetItemString(names, "Main") : nullptr;
  package.main = main != nullptr ? PyCallable_Check(main) != 0
                                 : names != nullptr && PyDict_GetItemString(names, "__getattr__") != nullptr;
  PyErr_Restore(type, value, traceback);
}


bool coreImported()
{
  return package.core;
}


bool mainFound()
{
  return package.main;
}


const FirstError *firstError()
{
  std::lock_guard<std::mutex> hold(first.lock);
  return first.taken ? &first.error : nullptr;
}

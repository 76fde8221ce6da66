/*
** The embedded interpreter: its start with the Python this library was
** built against, the calls into one that an owner started first, and what
** the process's exit still owes the program. It is never finalized.
*/

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>

#include "Interpreter.h"
#include "Printer.h"

/* The home and sys.executable to give the interpreter, from the platform's
** section below; a null leaves that to the interpreter. */
struct PythonPaths {
  wchar_t *home, *executable;
};
static PythonPaths builtPython();


static void flushStream(const char *name)
{
  PyObject *stream = PySys_GetObject(name);  /* borrowed */
  if (stream == nullptr || stream == Py_None)
    return;
  Py_XDECREF(PyObject_CallMethod(stream, "flush", nullptr));
  PyErr_Clear();
}


void flushPythonOutput()
{
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  flushStream("stdout");
  flushStream("stderr");
  PyErr_Restore(type, value, traceback);
}


/* Each call takes the interpreter's lock, on whatever thread it comes, and
** gives it back as it returns to the host, so that Python's own threads
** run between calls and any host thread may call. The error a call leaves
** pending waits in the module's own slot, out of every thread state, for
** the next call to print, whichever thread makes it. */
bool borrowed = false;
static PyObject *pendingType = nullptr, *pendingValue = nullptr, *pendingTraceback = nullptr;
static thread_local int depth = 0;  /* the module's calls in progress on this thread */

/* Where the module started the interpreter, each host thread keeps a
** thread state from its first call on, taken and given back with the lock:
** the one it had (the thread that started the interpreter has its first),
** or one made for it, which goes as the thread ends. The owner's
** interpreter is entered as the owner's embedding allows, through the
** thread states that PyGILState keeps. */
struct HostThread {
  PyThreadState *state = nullptr;
  bool made = false;    /* for this thread, by its first call */
  bool held = false;    /* kept between calls: holdInterpreter */
  ~HostThread()
  {
    if (state == nullptr || !made || !Py_IsInitialized())
      return;
    PyEval_RestoreThread(state);
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
    state = nullptr;
  }
};
static thread_local HostThread hostThread;


void releaseInterpreter()
{
  hostThread.state = PyEval_SaveThread();
}


static PyGILState_STATE takeInterpreter()
{
  if (borrowed)
    return PyGILState_Ensure();
  if (depth == 0) {
    if (hostThread.state == nullptr) {
      hostThread.made = PyGILState_GetThisThreadState() == nullptr;
      PyGILState_Ensure();  /* never released: the thread state stays the thread's */
      hostThread.state = PyThreadState_Get();
    }
    else
      PyEval_RestoreThread(hostThread.state);
  }
  return PyGILState_LOCKED;
}


static void giveInterpreterBack(PyGILState_STATE lock)
{
  if (borrowed)
    PyGILState_Release(lock);
  else if (depth == 0)
    PyEval_SaveThread();
}


/* Keeps the error this call left for the next one. One that a call on
** another thread left meanwhile, while this one waited, is older: it is
** printed first. */
static void keepPending()
{
  if (!PyErr_Occurred())
    return;
  if (pendingType != nullptr) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_Restore(pendingType, pendingValue, pendingTraceback);
    printError();
    PyErr_Restore(type, value, traceback);
  }
  PyErr_Fetch(&pendingType, &pendingValue, &pendingTraceback);
}


void holdInterpreter()
{
  if (borrowed || depth > 0 || !Py_IsInitialized() || hostThread.held)
    return;
  takeInterpreter();
  hostThread.held = true;
  if (pendingType != nullptr) {
    PyErr_Restore(pendingType, pendingValue, pendingTraceback);
    pendingType = pendingValue = pendingTraceback = nullptr;
  }
}


/* Before the interpreter is up (the host binding is made before it starts)
** work runs as it is; once an owner has shut its own down, not at all. A
** host thread that keeps the lock of the module's interpreter between its
** calls, as an embedder may (vantor-run does), is called as it asks: the
** lock stays its own and so does the error a call leaves pending. A nested
** call, from Main through the host's Lua, finds the lock and the pending
** error in place already. */
void asCall(void (*work)(lua_State *), lua_State *L)
{
  if (!Py_IsInitialized()) {
    if (!borrowed)
      work(L);
    return;
  }
  if (hostThread.held && depth == 0) {
    depth++;
    work(L);
    depth--;
    return;
  }
  PyGILState_STATE lock = takeInterpreter();
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  bool outermost = depth++ == 0;
  if (outermost) {
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_Restore(pendingType, pendingValue, pendingTraceback);
    pendingType = pendingValue = pendingTraceback = nullptr;
  }
  work(L);
  if (outermost) {
    keepPending();
    PyErr_Restore(type, value, traceback);
  }
  depth--;
  giveInterpreterBack(lock);
}


/* The interpreter is never finalized, so nothing else would report the
** error the last Main left pending or push out Python's buffered output. */
static void finish(lua_State *)
{
  if (PyErr_Occurred()) {
    /* The program asked to end, and the host is ending. */
    if (PyErr_ExceptionMatches(PyExc_SystemExit))
      PyErr_Clear();
    else
      printError();
  }
  flushPythonOutput();
}


/* Where the module started the interpreter, only a thread that has called
** it, or is inside a call, touches it here: another may have been left
** holding the lock. An owner's is taken, unless the owner shut it down. */
static void finishAtExit()
{
  if (borrowed || depth > 0 || hostThread.state != nullptr)
    asCall(finish, nullptr);
}


#if PY_VERSION_HEX >= 0x03080000
/* True where the step failed, its reason, as CPython words it, then on
** standard error; the host goes on. */
static bool failed(PyStatus status)
{
  if (!PyStatus_Exception(status))
    return false;
  if (PyStatus_IsExit(status))
    std::fprintf(stderr, "the interpreter asked to exit with status %d\n", status.exitcode);
  else if (status.func != nullptr)
    std::fprintf(stderr, "%s: %s\n", status.func, status.err_msg != nullptr ? status.err_msg : "");
  else
    std::fprintf(stderr, "%s\n", status.err_msg != nullptr ? status.err_msg : "");
  std::fflush(stderr);
  return true;
}


static PyStatus withBuiltPython(PyConfig *config, bool setHome)
{
  PythonPaths built = builtPython();  /* decoded as the preconfiguration says */
  PyStatus status = PyStatus_Ok();
  if (setHome && built.home != nullptr)
    status = PyConfig_SetString(config, &config->home, built.home);
  if (!PyStatus_Exception(status) && built.executable != nullptr)
    status = PyConfig_SetString(config, &config->executable, built.executable);
  return status;
}
#endif


/* Left to itself the interpreter finds its home, and names in
** sys.executable, the python3 that comes first on PATH, which may belong to
** another installation; point both at the Python this library was built
** against, the home unless PYTHONHOME says otherwise. The host's signals
** stay the host's: the interpreter would take SIGINT where the host left it
** at its default, so that Ctrl-C no longer ended a host running Lua, and
** ignore SIGPIPE, so that a write to a closed pipe no longer ended it.
** Everything else stays as Py_Initialize would have it. */
void startInterpreter()
{
  const char *userHome = std::getenv("PYTHONHOME");
  bool setHome = userHome == nullptr || *userHome == '\0';
#if PY_VERSION_HEX >= 0x03080000
  PyPreConfig preconfig;
  PyPreConfig_InitPythonConfig(&preconfig);
  preconfig.parse_argv = 0;
  preconfig.coerce_c_locale = 0;
  preconfig.coerce_c_locale_warn = 0;
  preconfig.utf8_mode = 0;
  if (failed(Py_PreInitialize(&preconfig)))
    return;

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.parse_argv = 0;
  config.configure_c_stdio = 0;
  config.install_signal_handlers = 0;
  if (!failed(withBuiltPython(&config, setHome)))
    failed(Py_InitializeFromConfig(&config));
  PyConfig_Clear(&config);
#else
  /* Before 3.8 sys.executable is the program name when that is a path. */
  PythonPaths built = builtPython();
  if (setHome && built.home != nullptr)
    Py_SetPythonHome(built.home);
  if (built.executable != nullptr)
    Py_SetProgramName(built.executable);
  Py_InitializeEx(0);
#endif
}


#if defined(_WIN32)
/* --- Windows ---------------------------------------------------------- */
#include <windows.h>

/* lua_close frees this library, but the interpreter and its exit handler
** outlive the Lua state: keep it loaded until the process ends. */
void pinLibraries()
{
  HMODULE self;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&finishAtExit), &self);
}


/* The exit handler runs as the host's C runtime ends the process, before
** Windows stops the other threads, as it does elsewhere: run only as Windows
** unloads this library, it could wait forever for a lock of the interpreter
** that a stopped Python thread held. It goes to whichever runtime's exit the
** host calls, msvcrt's or the universal CRT's, and to this library's own for
** a host with a runtime of its own; the first to run it does the work. */
static bool finished = false;

static void finishOnce()
{
  if (!finished) {
    finished = true;
    finishAtExit();
  }
}

void registerExitHandler()
{
  typedef int (*Register)(void (*)());
  const struct { const wchar_t *library; const char *name; } runtimes[] = {
    {L"msvcrt.dll", "atexit"}, {L"ucrtbase.dll", "_crt_atexit"}};
  for (const auto &runtime : runtimes) {
    HMODULE library = GetModuleHandleW(runtime.library);
    void *entry = library != nullptr ? reinterpret_cast<void *>(GetProcAddress(library, runtime.name))
                                     : nullptr;
    if (entry != nullptr)
      reinterpret_cast<Register>(entry)(finishOnce);
  }
  std::atexit(finishOnce);
}


/* The folder of the CPython DLL this library loaded, whose Lib is the
** standard library to run: left to itself the interpreter may take another
** one, beside the host program or named in the registry. Its own
** sys.executable, python.exe beside the DLL, stays. */
static PythonPaths builtPython()
{
  static wchar_t home[32768];
  HMODULE python;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                          GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&Py_Initialize), &python))
    return {nullptr, nullptr};
  DWORD size = GetModuleFileNameW(python, home, sizeof home / sizeof home[0]);
  if (size == 0 || size == sizeof home / sizeof home[0])
    return {nullptr, nullptr};
  wchar_t *slash = wcsrchr(home, L'\\');
  if (slash == nullptr)
    return {nullptr, nullptr};
  *slash = L'\0';
  return {home, nullptr};
}
#else
/* --- POSIX ------------------------------------------------------------ */
#include <dlfcn.h>

/* A library that Lua loads is local to its handle: lift libpython into
** the global scope, where the extension modules the program imports look
** for its symbols, and keep this library mapped after lua_close unloads
** it, since the interpreter and its exit handler outlive the Lua state. */
void pinLibraries()
{
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&Py_Initialize), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
  if (dladdr(reinterpret_cast<void *>(&finishAtExit), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}


void registerExitHandler()
{
  std::atexit(finishAtExit);
}


/* The prefix and the interpreter of the Python the build found, kept for
** the process, as Py_SetPythonHome and Py_SetProgramName want them. */
static PythonPaths builtPython()
{
#if defined(VANTOR_PYTHON_HOME)
  static const PythonPaths built = {Py_DecodeLocale(VANTOR_PYTHON_HOME, nullptr),
                                    Py_DecodeLocale(VANTOR_PYTHON_EXECUTABLE, nullptr)};
  return built;
#else
  return {nullptr, nullptr};
#endif
}
#endif

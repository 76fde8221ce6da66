/*
** Vantor: runs the Python package in the folder AI under the working
** directory from a Lua 5.1 host, one call of its Main per userMain call.
*/

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>

#include <lua.hpp>

#include "Keshel.h"

#if defined(_WIN32)
#define VANTOR_API __declspec(dllexport)
#include <windows.h>
#else
#define VANTOR_API __attribute__((visibility("default")))
#include <dlfcn.h>
#endif

/* The quickest call with no arguments that each version has. */
#if PY_VERSION_HEX >= 0x03090000
#define callNoArgs PyObject_CallNoArgs
#else
#define callNoArgs _PyObject_CallNoArg
#endif


static bool initialized = false;
static PyObject *moudulePtr = nullptr;
static PyObject *mainFuncPtr = nullptr;

/* The names looked up on every call, made once the interpreter is up: no
** string per lookup. */
static PyObject *loadName = nullptr;
static PyObject *mainName = nullptr;


static void report(const char *line)
{
  std::fputs(line, stdout);
  std::fflush(stdout);
}


static void flushStream(const char *name)
{
  PyObject *stream = PySys_GetObject(name);  /* borrowed */
  if (stream == nullptr || stream == Py_None)
    return;
  Py_XDECREF(PyObject_CallMethod(stream, "flush", nullptr));
  PyErr_Clear();
}


/* Push out what Python still buffers, keeping any pending error for the
** next dispatch call. */
static void flushPythonOutput()
{
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  flushStream("stdout");
  flushStream("stderr");
  PyErr_Restore(type, value, traceback);
}


/* Prints and clears the pending error as PyErr_PrintEx(0) does, but never
** ends the process: PyErr_PrintEx finalizes the interpreter and exits when
** the error, or what sys.excepthook raises, is a SystemExit, and a Python
** program does not end its host. An error raised at the deepest re-entry
** gets some room over the recursion limit to print its traceback in. */
static void printError()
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
  flushStream("stderr");  /* later versions flush what they print */
#endif
  Py_XDECREF(result);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_Clear();
}


/* Python was running before the first call: the host or another library
** owns the interpreter. Each call then takes its lock, on whatever thread,
** and the error a call leaves pending waits in the module's own slot, out
** of the owner's thread state, for the next call to print. */
static bool borrowed = false;
static PyObject *pendingType = nullptr, *pendingValue = nullptr, *pendingTraceback = nullptr;
static thread_local int depth = 0;  /* the module's calls in progress on this thread */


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


/* Runs work as one call into the owner's interpreter: with its lock, and
** with the module's pending error in place of the caller's. A nested call,
** from Main through the host's Lua, finds both so already. */
static void borrowing(void (*work)())
{
  if (!Py_IsInitialized())
    return;  /* the owner has shut its interpreter down */
  PyGILState_STATE lock = PyGILState_Ensure();
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  bool outermost = depth++ == 0;
  if (outermost) {
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_Restore(pendingType, pendingValue, pendingTraceback);
    pendingType = pendingValue = pendingTraceback = nullptr;
  }
  work();
  if (outermost) {
    keepPending();
    PyErr_Restore(type, value, traceback);
  }
  depth--;
  PyGILState_Release(lock);
}


/* The interpreter is never finalized, so nothing else would report the
** error the last Main left pending or push out Python's buffered output. */
static void finish()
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


/* Where the module started the interpreter, only the thread that holds it
** may touch it here; an owner's is taken, unless the owner shut it down. */
static void finishAtExit()
{
  if (borrowed)
    borrowing(finish);
  else if (Py_IsInitialized() && PyGILState_Check())
    finish();
}


#if defined(_WIN32)
/* lua_close frees this library, but the interpreter and its exit handler
** outlive the Lua state: keep it loaded until the process ends. */
static void pinLibraries()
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

static void registerExitHandler()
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
** one, beside the host program or named in the registry. */
static wchar_t *loadedPythonHome()
{
  static wchar_t home[32768];
  HMODULE python;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                          GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&Py_Initialize), &python))
    return nullptr;
  DWORD size = GetModuleFileNameW(python, home, sizeof home / sizeof home[0]);
  if (size == 0 || size == sizeof home / sizeof home[0])
    return nullptr;
  wchar_t *slash = wcsrchr(home, L'\\');
  if (slash == nullptr)
    return nullptr;
  *slash = L'\0';
  return home;
}
#else
/* A library that Lua loads is local to its handle: lift libpython into
** the global scope, where the extension modules the program imports look
** for its symbols, and keep this library mapped after lua_close unloads
** it, since the interpreter and its exit handler outlive the Lua state. */
static void pinLibraries()
{
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&Py_Initialize), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
  if (dladdr(reinterpret_cast<void *>(&finishAtExit), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}


static void registerExitHandler()
{
  std::atexit(finishAtExit);
}
#endif


/* Left to itself the interpreter finds its home, and names in
** sys.executable, the python3 that comes first on PATH, which may belong to
** another installation; point both at the Python this library was built
** against, the home unless PYTHONHOME says otherwise. Everything else stays
** as Py_Initialize would have it. */
static void startInterpreter()
{
#if defined(VANTOR_PYTHON_HOME) || defined(_WIN32)
  const char *userHome = std::getenv("PYTHONHOME");
  bool setHome = userHome == nullptr || *userHome == '\0';
#endif
#if PY_VERSION_HEX >= 0x03080000
  PyPreConfig preconfig;
  PyPreConfig_InitPythonConfig(&preconfig);
  preconfig.parse_argv = 0;
  preconfig.coerce_c_locale = 0;
  preconfig.coerce_c_locale_warn = 0;
  preconfig.utf8_mode = 0;
  if (PyStatus_Exception(Py_PreInitialize(&preconfig)))
    return;

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.parse_argv = 0;
  config.configure_c_stdio = 0;
  config.install_signal_handlers = 1;
#if defined(VANTOR_PYTHON_HOME)
  if (setHome)
    PyConfig_SetBytesString(&config, &config.home, VANTOR_PYTHON_HOME);
  PyConfig_SetBytesString(&config, &config.executable, VANTOR_PYTHON_EXECUTABLE);
#elif defined(_WIN32)
  wchar_t *home = setHome ? loadedPythonHome() : nullptr;
  if (home != nullptr)
    PyConfig_SetString(&config, &config.home, home);
#endif
  Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
#else
#if defined(VANTOR_PYTHON_HOME)
  /* Before 3.8 sys.executable is the program name when that is a path. */
  static wchar_t *home = nullptr, *executable = nullptr;
  if (setHome && home == nullptr)
    home = Py_DecodeLocale(VANTOR_PYTHON_HOME, nullptr);
  if (setHome && home != nullptr)
    Py_SetPythonHome(home);
  if (executable == nullptr)
    executable = Py_DecodeLocale(VANTOR_PYTHON_EXECUTABLE, nullptr);
  if (executable != nullptr)
    Py_SetProgramName(executable);
#elif defined(_WIN32)
  wchar_t *home = setHome ? loadedPythonHome() : nullptr;
  if (home != nullptr)
    Py_SetPythonHome(home);
#endif
  Py_Initialize();
#endif
}


static lua_State *binding = nullptr;  /* the state of the first call */

static void bindHost()
{
  Keshel::Singleton(binding);
}


/* The search path, Core and one call of its Load. */
static void loadCore()
{
  loadName = PyUnicode_InternFromString("Load");
  mainName = PyUnicode_InternFromString("Main");
  PyRun_SimpleStringFlags("import sys,os", nullptr);
  PyRun_SimpleStringFlags("sys.path.append(os.path.join(os.getcwd(),'AI'))", nullptr);
  PyRun_SimpleStringFlags("sys.path.append(os.path.join(os.path.join(os.getcwd(),'..'),'lib'))", nullptr);

  moudulePtr = PyImport_ImportModule("Core");
  if (moudulePtr == nullptr) {
    flushPythonOutput();  /* what Core printed before it failed comes first */
    report("\xe5\xaf\xbc\xe5\x85\xa5Python\xe6\xa8\xa1\xe5\x9d\x97\xe5\xa4\xb1\xe8\xb4\xa5...\n");  /* "导入Python模块失败..." */
    return;
  }

  /* A nested userMain from inside Load overwrites the slot: release what
  ** this call fetched. A missing Load leaves its AttributeError pending. */
  PyObject *fetched = mainFuncPtr = PyObject_GetAttr(moudulePtr, loadName);
  if (fetched == nullptr)
    return;
  Py_XDECREF(callNoArgs(fetched));
  Py_DECREF(fetched);
}


VANTOR_API void Init(lua_State *L)
{
  if (initialized)
    return;
  initialized = true;
  borrowed = Py_IsInitialized() != 0;  /* an owner started it: use it as it is */
  binding = L;
  if (borrowed)
    borrowing(bindHost);  /* whatever the host library does with Python */
  else
    bindHost();

  pinLibraries();
  if (!borrowed)
    startInterpreter();
  if (!Py_IsInitialized()) {
    report("Python\xe7\x8e\xaf\xe5\xa2\x83\xe5\x88\x9d\xe5\xa7\x8b\xe5\x8c\x96\xe5\xa4\xb1\xe8\xb4\xa5...\n");  /* "Python环境初始化失败..." */
    return;
  }
  registerExitHandler();
  if (borrowed)
    borrowing(loadCore);
  else
    loadCore();
}


static void dispatch()
{
  if (mainName == nullptr)
    return;  /* start-up has not brought the interpreter up */
  if (PyErr_Occurred())
    printError();
  if (moudulePtr == nullptr)
    return;
  PyObject *fetched = mainFuncPtr = PyObject_GetAttr(moudulePtr, mainName);
  if (fetched == nullptr)
    return;  /* the AttributeError is printed by the next call */
  Py_XDECREF(callNoArgs(fetched));
  Py_DECREF(fetched);
}


static int userMain(lua_State *L)
{
  if (!initialized)
    Init(L);
  if (borrowed)
    borrowing(dispatch);
  else
    dispatch();
  return 0;
}


static const luaL_Reg FUNCTIONS[] = {
  {"userMain", userMain},
  {nullptr, nullptr}
};


extern "C" VANTOR_API int luaopen_lib_Vantor(lua_State *L)
{
  luaL_register(L, "Vantor", FUNCTIONS);
  return 1;
}

/*
** probe: what the benchmark's Lua driver needs beside the module, loaded
** with require "probe" into the same host process.
**   probe.nothing()      an empty C function: the floor of a Lua-to-C call
**   probe.floor(n)       the interpreter calls of n dispatch calls, from C++
**   probe.dispatch()     the interpreter calls of one, as the least C function
**   probe.old()          the calls the module made before, as a C function
**   probe.rss()          resident memory in bytes
**   probe.refcount(name) references held to Core.name, the lookup's own aside
**   probe.python(code)   runs code in the interpreter's main module
** Both keep the error that the last Main left pending for the next call.
** Each takes the interpreter's lock as the module's calls do, and gives it
** back.
*/

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>

#include "LuaVersions.h"

#include "Interpreter.h"
#include "dispatch.h"

#if defined(_WIN32)
#define PROBE_API __declspec(dllexport)
#else
#define PROBE_API __attribute__((visibility("default")))
#include <unistd.h>
#endif


/* The Core that the module imported, borrowed; null before that. */
static PyObject *loadedCore()
{
  return Py_IsInitialized() ? PyDict_GetItemString(PyImport_GetModuleDict(), "Core") : nullptr;
}


/* Core and the name "Main", made on the first call; the module never
** releases Core. */
static PyObject *core = nullptr;
static PyObject *mainName = nullptr;

static bool ready()
{
  if (core == nullptr && (core = loadedCore()) != nullptr)
    mainName = PyUnicode_InternFromString("Main");
  return mainName != nullptr;
}


static int nothing(lua_State *)
{
  return 0;
}


static void dispatchOnce(lua_State *)
{
  dispatchCalls(core, mainName);
}


static void oldOnce(lua_State *)
{
  oldDispatchCalls(core);
}


/* ready() with the lock, which Python's objects need. */
static bool readyLocked()
{
  if (mainName != nullptr)
    return true;
  PyGILState_STATE lock = PyGILState_Ensure();
  bool found = ready();
  PyGILState_Release(lock);
  return found;
}


static int floorCalls(lua_State *L)
{
  lua_Number calls = luaL_checknumber(L, 1);
  if (!readyLocked())
    return luaL_error(L, "Core is not loaded");
  for (lua_Number i = 0; i < calls; i++)
    asCall(dispatchOnce, L);
  return 0;
}


static int dispatch(lua_State *L)
{
  if (!readyLocked())
    return luaL_error(L, "Core is not loaded");
  asCall(dispatchOnce, L);
  return 0;
}


static int old(lua_State *L)
{
  if (!readyLocked())
    return luaL_error(L, "Core is not loaded");
  asCall(oldOnce, L);
  return 0;
}


static int rss(lua_State *L)
{
#if defined(__linux__)
  long pages = -1;
  std::FILE *statm = std::fopen("/proc/self/statm", "r");
  if (statm != nullptr) {
    if (std::fscanf(statm, "%*s %ld", &pages) != 1)
      pages = -1;
    std::fclose(statm);
  }
  if (pages < 0)
    return luaL_error(L, "cannot read /proc/self/statm");
  lua_pushnumber(L, static_cast<lua_Number>(pages) * sysconf(_SC_PAGESIZE));
  return 1;
#else
  return luaL_error(L, "resident memory is read on Linux only");
#endif
}


static int refcount(lua_State *L)
{
  const char *name = luaL_checkstring(L, 1);
  PyGILState_STATE lock = PyGILState_Ensure();
  PyObject *core = loadedCore();
  if (core == nullptr) {
    PyGILState_Release(lock);
    return luaL_error(L, "Core is not loaded");
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject *object = PyObject_GetAttrString(core, name);
  Py_ssize_t count = object != nullptr ? Py_REFCNT(object) - 1 : -1;
  Py_XDECREF(object);
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  PyGILState_Release(lock);
  if (count < 0)
    return luaL_error(L, "Core has no %s", name);
  lua_pushnumber(L, static_cast<lua_Number>(count));
  return 1;
}


static int python(lua_State *L)
{
  const char *code = luaL_checkstring(L, 1);
  if (!Py_IsInitialized())
    return luaL_error(L, "the interpreter is not running");
  PyGILState_STATE lock = PyGILState_Ensure();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  int status = PyRun_SimpleStringFlags(code, nullptr);
  PyErr_Restore(type, value, traceback);
  PyGILState_Release(lock);
  if (status != 0)
    return luaL_error(L, "Python failed: %s", code);
  return 0;
}


static const luaL_Reg FUNCTIONS[] = {
  {"nothing", nothing},
  {"floor", floorCalls},
  {"dispatch", dispatch},
  {"old", old},
  {"rss", rss},
  {"refcount", refcount},
  {"python", python},
  {nullptr, nullptr}
};


extern "C" PROBE_API int luaopen_probe(lua_State *L)
{
  registerModule(L, "probe", FUNCTIONS);
  return 1;
}

/*
** owner: a Lua library that embeds Python for its own use before the module
** loads, as an application's plugin system or a Lua-Python bridge does.
**   owner.start(mode)    starts Python; "release" gives the interpreter's
**                        lock back between calls, "keep" holds it on the
**                        host thread
**   owner.run(code)      runs code in the owner's own namespace; returns
**                        str(result), or the error's type and message
**   owner.seterror(msg)  leaves a RuntimeError pending in the owner's thread
**   owner.takeerror()    the owner's pending error, cleared, or "none"
**   owner.onthread(f)    calls f on a thread of its own while the host
**                        thread waits for it, without the lock
**   owner.finalize()     shuts the interpreter down
*/

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <thread>

#include "LuaVersions.h"

#if defined(_WIN32)
#define OWNER_API __declspec(dllexport)
#else
#define OWNER_API __attribute__((visibility("default")))
#endif


static PyThreadState *released = nullptr;  /* the host thread's, while released */
static PyObject *globals = nullptr;


static void takeLock()
{
  if (released != nullptr)
    PyEval_RestoreThread(released);
}


static void giveLock(bool release)
{
  released = release ? PyEval_SaveThread() : nullptr;
}


/* Pushes "Type: message" for the pending error, and clears it. */
static void pushError(lua_State *L)
{
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject *text = value != nullptr ? PyObject_Str(value) : nullptr;
  const char *message = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
  lua_pushfstring(L, "%s: %s", reinterpret_cast<PyTypeObject *>(type)->tp_name,
                  message != nullptr ? message : "?");
  Py_XDECREF(text);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_Clear();
}


static int start(lua_State *L)
{
  const char *mode = luaL_checkstring(L, 1);
  bool release = std::strcmp(mode, "release") == 0;
  if (!release && std::strcmp(mode, "keep") != 0)
    return luaL_argerror(L, 1, "\"release\" or \"keep\"");
  if (Py_IsInitialized())
    return luaL_error(L, "Python is running already");
  Py_InitializeEx(0);
#if PY_VERSION_HEX < 0x03070000
  PyEval_InitThreads();
#endif
  globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  giveLock(release);
  return 0;
}


static int run(lua_State *L)
{
  const char *code = luaL_checkstring(L, 1);
  bool release = released != nullptr;
  takeLock();
  PyObject *done = PyRun_String(code, Py_file_input, globals, globals);
  if (done == nullptr)
    pushError(L);
  else {
    PyObject *result = PyDict_GetItemString(globals, "result");  /* borrowed */
    PyObject *text = result != nullptr ? PyObject_Str(result) : nullptr;
    const char *utf8 = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
    if (utf8 != nullptr)
      lua_pushstring(L, utf8);
    else
      pushError(L);
    Py_XDECREF(text);
    Py_DECREF(done);
  }
  giveLock(release);
  return 1;
}


static int seterror(lua_State *L)
{
  const char *message = luaL_checkstring(L, 1);
  bool release = released != nullptr;
  takeLock();
  PyErr_SetString(PyExc_RuntimeError, message);
  giveLock(release);
  return 0;
}


static int takeerror(lua_State *L)
{
  bool release = released != nullptr;
  takeLock();
  if (PyErr_Occurred())
    pushError(L);
  else
    lua_pushliteral(L, "none");
  giveLock(release);
  return 1;
}


static int onthread(lua_State *L)
{
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 1);
  PyThreadState *kept = released == nullptr ? PyEval_SaveThread() : nullptr;
  int status = 0;
  std::thread([L, &status] { status = lua_pcall(L, 0, 0, 0); }).join();
  if (kept != nullptr)
    PyEval_RestoreThread(kept);
  return status == 0 ? 0 : lua_error(L);
}


static int finalize(lua_State *L)
{
  takeLock();
  released = nullptr;
  lua_pushinteger(L, Py_FinalizeEx());
  return 1;
}


static const luaL_Reg FUNCTIONS[] = {
  {"start", start},
  {"run", run},
  {"seterror", seterror},
  {"takeerror", takeerror},
  {"onthread", onthread},
  {"finalize", finalize},
  {nullptr, nullptr}
};


extern "C" OWNER_API int luaopen_owner(lua_State *L)
{
  registerModule(L, "owner", FUNCTIONS);
  return 1;
}

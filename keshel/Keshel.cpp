/*
** Stand-in for the host's API library. Singleton binds the Lua state it is
** given and, before the interpreter starts, adds the built-in Python module
** "keshel", through which the Python program calls back into the host's
** Lua and can see how it was bound.
**
** keshel.call(name, *args) calls the global Lua function name with nil,
** booleans, numbers and strings, and returns its results (None, one value
** or a tuple). A Lua error comes back as keshel.LuaError.
** keshel.binding() returns {"calls", "state", "interpreter_running"}: how
** often Singleton ran, the address of the bound lua_State, and whether the
** interpreter was already up when it first ran.
** A Lua global function KeshelOnBind, when there is one, is called from
** inside Singleton, so that a test can re-enter the host from there.
*/

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>

#include <lua.hpp>

#include "Keshel.h"


static lua_State *bound = nullptr;  /* cleared when that Lua state closes */
static int bindCalls = 0;
static bool interpreterWasRunning = false;
static PyObject *LuaError = nullptr;


struct Call {
  const char *name;
  PyObject *args;  /* the Python arguments, name first */
  PyObject *result;
  bool failed;  /* a Python error of this call's own is set */
};


static bool pushValue(lua_State *L, PyObject *value)
{
  if (value == Py_None)
    lua_pushnil(L);
  else if (PyBool_Check(value))
    lua_pushboolean(L, value == Py_True);
  else if (PyLong_Check(value) || PyFloat_Check(value)) {
    double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred())
      return false;
    lua_pushnumber(L, number);
  }
  else if (PyUnicode_Check(value)) {
    Py_ssize_t size;
    const char *text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr)
      return false;
    lua_pushlstring(L, text, size);
  }
  else if (PyBytes_Check(value))
    lua_pushlstring(L, PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
  else {
    PyErr_Format(PyExc_TypeError, "cannot pass a Python %s to Lua",
                 Py_TYPE(value)->tp_name);
    return false;
  }
  return true;
}


static PyObject *toPython(lua_State *L, int index)
{
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      Py_RETURN_NONE;
    case LUA_TBOOLEAN:
      return PyBool_FromLong(lua_toboolean(L, index));
    case LUA_TNUMBER: {
      lua_Number number = lua_tonumber(L, index);
      long long integer = static_cast<long long>(number);
      if (static_cast<lua_Number>(integer) == number)
        return PyLong_FromLongLong(integer);
      return PyFloat_FromDouble(number);
    }
    case LUA_TSTRING: {
      size_t size;
      const char *text = lua_tolstring(L, index, &size);
      return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), "surrogateescape");
    }
    default:
      return PyErr_Format(PyExc_TypeError, "cannot return a Lua %s to Python",
                          lua_typename(L, lua_type(L, index)));
  }
}


/* Prints and clears the pending error as the module would: a SystemExit
** does not end the host, and an error raised at the deepest re-entry gets
** some room over the recursion limit for its traceback. */
static void printError()
{
  int limit = Py_GetRecursionLimit();
  Py_SetRecursionLimit(limit + 50);
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyErr_Display(type, value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
  else
    PyErr_PrintEx(0);
  PyErr_Clear();
  Py_SetRecursionLimit(limit);
}


/* Runs inside lua_pcall, so no Lua error jumps across Python frames. */
static int callProtected(lua_State *L)
{
  Call *call = static_cast<Call *>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  Py_ssize_t count = PyTuple_GET_SIZE(call->args);
  luaL_checkstack(L, static_cast<int>(count) + LUA_MINSTACK, "too many arguments");
  lua_getglobal(L, call->name);
  for (Py_ssize_t i = 1; i < count; i++) {
    if (!pushValue(L, PyTuple_GET_ITEM(call->args, i))) {
      call->failed = true;
      return 0;
    }
  }
  lua_call(L, static_cast<int>(count - 1), LUA_MULTRET);

  /* An error that a nested Main left pending belongs to no Python frame
  ** here: print it, as the next dispatch call would have. */
  if (PyErr_Occurred())
    printError();

  int results = lua_gettop(L);
  if (results == 0) {
    Py_INCREF(Py_None);
    call->result = Py_None;
    return 0;
  }
  if (results == 1) {
    call->result = toPython(L, 1);
    call->failed = call->result == nullptr;
    return 0;
  }
  PyObject *tuple = PyTuple_New(results);
  for (int i = 0; tuple != nullptr && i < results; i++) {
    PyObject *item = toPython(L, i + 1);
    if (item == nullptr)
      Py_CLEAR(tuple);
    else
      PyTuple_SET_ITEM(tuple, i, item);
  }
  call->result = tuple;
  call->failed = tuple == nullptr;
  return 0;
}


static PyObject *keshelCall(PyObject *, PyObject *args)
{
  if (PyTuple_GET_SIZE(args) < 1 || !PyUnicode_Check(PyTuple_GET_ITEM(args, 0)))
    return PyErr_Format(PyExc_TypeError, "call() needs the name of a Lua function");
  Call call = {PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 0)), args, nullptr, false};
  if (call.name == nullptr)
    return nullptr;
  if (bound == nullptr)
    return PyErr_Format(LuaError, "the host's Lua state is closed");

  /* Not lua_cpcall: LuaJIT's allocates a closure without a collection
  ** step, so a host whose Lua allocates nothing itself would grow its
  ** heap on every call; pushing the function steps the collector. */
  lua_pushcfunction(bound, callProtected);
  lua_pushlightuserdata(bound, &call);
  if (lua_pcall(bound, 1, 0, 0) != 0) {
    if (PyErr_Occurred() && !call.failed)
      printError();
    Py_XDECREF(call.result);
    const char *message = lua_tostring(bound, -1);
    PyErr_SetString(LuaError, message != nullptr ? message : "(error object is not a string)");
    lua_pop(bound, 1);
    return nullptr;
  }
  return call.result;
}


static PyObject *keshelBinding(PyObject *, PyObject *)
{
  return Py_BuildValue("{s:i,s:K,s:O}",
                       "calls", bindCalls,
                       "state", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bound)),
                       "interpreter_running", interpreterWasRunning ? Py_True : Py_False);
}


static PyMethodDef keshelMethods[] = {
  {"call", keshelCall, METH_VARARGS, "call(name, *args): call a global Lua function"},
  {"binding", keshelBinding, METH_NOARGS, "binding(): how the host's Lua state was bound"},
  {nullptr, nullptr, 0, nullptr}
};


static PyModuleDef keshelModule = {
  PyModuleDef_HEAD_INIT, "keshel", "Calls into the host's Lua.", -1, keshelMethods,
  nullptr, nullptr, nullptr, nullptr
};


static PyObject *PyInit_keshel()
{
  PyObject *module = PyModule_Create(&keshelModule);
  if (module == nullptr)
    return nullptr;
  LuaError = PyErr_NewException("keshel.LuaError", PyExc_RuntimeError, nullptr);
  if (LuaError == nullptr || PyModule_AddObject(module, "LuaError", LuaError) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_INCREF(LuaError);  /* PyModule_AddObject took one reference */
  return module;
}


static int forgetState(lua_State *)
{
  bound = nullptr;
  return 0;
}


/* Keep the bound state (a coroutine, perhaps) from being collected, and
** learn when it closes. */
static void anchorState(lua_State *L)
{
  lua_pushthread(L);
  luaL_ref(L, LUA_REGISTRYINDEX);
  lua_newuserdata(L, 1);
  lua_newtable(L);
  lua_pushcfunction(L, forgetState);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  luaL_ref(L, LUA_REGISTRYINDEX);
}


namespace Keshel {

lua_State *Singleton(lua_State *L)
{
  if (++bindCalls == 1) {
    bound = L;
    interpreterWasRunning = Py_IsInitialized() != 0;
    anchorState(L);
    if (!interpreterWasRunning)
      PyImport_AppendInittab("keshel", PyInit_keshel);
  }

  lua_getglobal(L, "KeshelOnBind");
  if (lua_isfunction(L, -1)) {
    if (lua_pcall(L, 0, 0, 0) != 0) {
      const char *message = lua_tostring(L, -1);
      std::fprintf(stderr, "KeshelOnBind: %s\n", message != nullptr ? message : "(error object is not a string)");
      lua_pop(L, 1);
    }
  }
  else
    lua_pop(L, 1);
  return bound;
}

}

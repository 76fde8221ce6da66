/*
** crossings: the floors of the host library's crossings, loaded with
** require "crossings" into the benchmark's host once Python runs. Each
** floor is the least C code that makes the Lua and Python calls of one
** crossing, for values whose types it knows, calling as the host library
** does on this Python.
**   crossings.bind(f, t)  holds the Lua function f and the table t, and
**                         adds the Python module "crossings":
**     crossings.call(a, b, c)   f(a, b, c) under lua_pcall, its one result
**     crossings.index(i)        t[i]
**     crossings.copy()          t as a list, under lua_pcall
**     crossings.hold(g)         holds the Python callable g for:
**   crossings.callback(a, b, c)  g(a, b, c) from Lua, its one result
*/

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "LuaVersions.h"

#if defined(_WIN32)
#define CROSSINGS_API __declspec(dllexport)
#else
#define CROSSINGS_API __attribute__((visibility("default")))
#endif


static lua_State *state = nullptr;
static int functionRef = LUA_NOREF, tableRef = LUA_NOREF;
static PyObject *held = nullptr;


static PyObject *toNumber(lua_Number number)
{
  if (number == static_cast<lua_Number>(static_cast<long long>(number)))
    return PyLong_FromLongLong(static_cast<long long>(number));
  return PyFloat_FromDouble(number);
}


/* Called as the library's Lua functions are: with the arguments in an
** array where the version has vectorcall for them, in a tuple before. */
#if PY_VERSION_HEX >= 0x03090000
static PyObject *call(PyObject *, PyObject *const *args, Py_ssize_t)
{
#define CALL_FLAGS METH_FASTCALL
#else
static PyObject *call(PyObject *, PyObject *tuple)
{
  PyObject **args = PySequence_Fast_ITEMS(tuple);
#define CALL_FLAGS METH_VARARGS
#endif
  lua_State *L = state;
  lua_rawgeti(L, LUA_REGISTRYINDEX, functionRef);
  for (Py_ssize_t i = 0; i < 3; i++)
    lua_pushnumber(L, PyLong_AsDouble(args[i]));
  if (lua_pcall(L, 3, 1, 0) != 0) {
    lua_pop(L, 1);
    return PyErr_Format(PyExc_RuntimeError, "the call failed");
  }
  PyObject *result = toNumber(lua_tonumber(L, -1));
  lua_pop(L, 1);
  return result;
}


static PyObject *index(PyObject *, PyObject *key)
{
  lua_State *L = state;
  lua_rawgeti(L, LUA_REGISTRYINDEX, tableRef);
  lua_pushnumber(L, PyLong_AsDouble(key));
  lua_rawget(L, -2);
  PyObject *result = toNumber(lua_tonumber(L, -1));
  lua_pop(L, 2);
  return result;
}


static int copying(lua_State *L)
{
  PyObject *list = static_cast<PyObject *>(lua_touserdata(L, 1));
  lua_rawgeti(L, LUA_REGISTRYINDEX, tableRef);
  Py_ssize_t count = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < count; i++) {
    lua_rawgeti(L, 2, static_cast<int>(i + 1));
    PyList_SET_ITEM(list, i, toNumber(lua_tonumber(L, -1)));
    lua_pop(L, 1);
  }
  return 0;
}


static PyObject *copy(PyObject *, PyObject *)
{
  lua_State *L = state;
  lua_rawgeti(L, LUA_REGISTRYINDEX, tableRef);
  size_t count = lua_objlen(L, -1);
  lua_pop(L, 1);
  PyObject *list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == nullptr || lua_cpcall(L, copying, list) != 0) {
    Py_XDECREF(list);
    return PyErr_Format(PyExc_RuntimeError, "the copy failed");
  }
  return list;
}


static PyObject *hold(PyObject *, PyObject *callable)
{
  Py_INCREF(callable);
  Py_XSETREF(held, callable);
  Py_RETURN_NONE;
}


static PyMethodDef pythonFunctions[] = {
  {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(call)), CALL_FLAGS, nullptr},
  {"index", index, METH_O, nullptr},
  {"copy", copy, METH_NOARGS, nullptr},
  {"hold", hold, METH_O, nullptr},
  {nullptr, nullptr, 0, nullptr}
};

static PyModuleDef pythonModule = {
  PyModuleDef_HEAD_INIT, "crossings", nullptr, -1, pythonFunctions,
  nullptr, nullptr, nullptr, nullptr
};


static int callback(lua_State *L)
{
  PyObject *args[3];
  for (int i = 0; i < 3; i++)
    args[i] = toNumber(lua_tonumber(L, i + 1));
#if PY_VERSION_HEX >= 0x03090000
  PyObject *result = PyObject_Vectorcall(held, args, 3, nullptr);
#elif PY_VERSION_HEX >= 0x03080000
  PyObject *result = _PyObject_Vectorcall(held, args, 3, nullptr);
#else
  PyObject *tuple = PyTuple_New(3);
  for (int i = 0; i < 3; i++) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(tuple, i, args[i]);
  }
  PyObject *result = PyObject_Call(held, tuple, nullptr);
  Py_DECREF(tuple);
#endif
  for (int i = 0; i < 3; i++)
    Py_DECREF(args[i]);
  if (result == nullptr) {
    PyErr_Clear();
    return luaL_error(L, "the callback failed");
  }
  lua_pushnumber(L, PyLong_AsDouble(result));
  Py_DECREF(result);
  return 1;
}


static int bind(lua_State *L)
{
  luaL_checktype(L, 1, LUA_TFUNCTION);
  luaL_checktype(L, 2, LUA_TTABLE);
  state = L;
  lua_pushvalue(L, 1);
  functionRef = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushvalue(L, 2);
  tableRef = luaL_ref(L, LUA_REGISTRYINDEX);
  PyObject *module = PyModule_Create(&pythonModule);
  if (module == nullptr || PyDict_SetItemString(PyImport_GetModuleDict(), "crossings", module) != 0) {
    PyErr_Clear();
    return luaL_error(L, "the Python module crossings could not be made");
  }
  Py_DECREF(module);
  return 0;
}


static const luaL_Reg FUNCTIONS[] = {
  {"bind", bind},
  {"callback", callback},
  {nullptr, nullptr}
};


extern "C" CROSSINGS_API int luaopen_crossings(lua_State *L)
{
  luaL_register(L, "crossings", FUNCTIONS);
  return 1;
}

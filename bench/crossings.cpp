/*
** crossings: the floors of the host library's crossings, loaded with
** require "crossings" into the benchmark's host once Python runs. Each
** floor is the least C code that does the work of one crossing for values
** whose types it knows: it takes the same Python arguments, makes the
** checks that the library must keep (the state open, the host's thread;
** a key that exists, for a write that takes no protected call), calls as
** the library does on this Python, and is protected only where the
** library's own path must be.
**   crossings.bind{call = f, array = t, record = r, units = u, rows = s}
**                        holds f, the array t, the record r (fields x, y,
**                        hp, kind), the list of such records u and the
**                        list s of records of numbers x, y, hp and speed,
**                        and adds the Python module "crossings":
**     crossings.call(a, b, c)   f(a, b, c) under lua_pcall, its one result
**     crossings.named(name, a, b, c)   the same for the global function name, its
**                               Lua string made from the str, read from _G
**     crossings.index(i)        t[i]
**     crossings.copy()          t as a list, proved a sequence
**     crossings.field(key)      r[key]
**     crossings.write(key, v)   r[key] = v, key one that r has
**     crossings.view(i)         an object that holds u[i]
**     crossings.record()        r as a dict
**     crossings.units()         u as a list of (x, y, hp, kind), in one pass
**     crossings.moves(moves)    u[i].x, u[i].y = moves[i] for each i, in one pass
**     crossings.rows()          x, y, hp and speed of each record of rows, in one pass,
**                               as a memoryview of doubles of shape (records, 4)
**     crossings.place(values)   x and y of each record of rows from values, a C-contiguous
**                               buffer of doubles of shape (records, 2), in one pass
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
static PyThreadState *hostState = nullptr;
static int functionRef = LUA_NOREF, arrayRef = LUA_NOREF, recordRef = LUA_NOREF,
           unitsRef = LUA_NOREF;
static PyObject *held = nullptr;

/* The record's field names, as Python strings and as the Lua strings made
** for them. */
#define FIELDS 4
static const char *const fieldNames[FIELDS] = {"x", "y", "hp", "kind"};
static PyObject *pythonNames[FIELDS];
static int luaNames[FIELDS];

/* Registry slots reserved at bind for the objects that view() makes. */
#define SLOTS 64
static int slots[SLOTS];
static int freeSlots = 0;


static bool entered()
{
  if (state != nullptr && PyThreadState_Get() == hostState)
    return true;
  PyErr_SetString(PyExc_RuntimeError, "not on the host's thread");
  return false;
}


static PyObject *toNumber(lua_Number number)
{
  if (number == static_cast<lua_Number>(static_cast<long long>(number)))
    return PyLong_FromLongLong(static_cast<long long>(number));
  return PyFloat_FromDouble(number);
}


/* A number or a string: what the benchmark's tables hold. */
static PyObject *toPython(lua_State *L, int index)
{
  if (lua_type(L, index) == LUA_TNUMBER)
    return toNumber(lua_tonumber(L, index));
  size_t size;
  const char *text = lua_tolstring(L, index, &size);
  return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), "surrogateescape");
}


static double toDouble(PyObject *number)
{
  return PyFloat_Check(number) ? PyFloat_AS_DOUBLE(number) : PyLong_AsDouble(number);
}


/* Pushes the Lua string of a field name, which is the same Python string
** as the caller's or an equal one; false for any other. */
static bool pushName(lua_State *L, PyObject *key)
{
  for (int i = 0; i < FIELDS; i++) {
    if (key == pythonNames[i]) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, luaNames[i]);
      return true;
    }
  }
  for (int i = 0; PyUnicode_Check(key) && i < FIELDS; i++) {
    if (PyUnicode_Compare(key, pythonNames[i]) == 0) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, luaNames[i]);
      return true;
    }
  }
  PyErr_SetString(PyExc_KeyError, "not a field of the record");
  return false;
}


/* Called as the library's Lua functions are: with the arguments in an
** array where the version has vectorcall for them, in a tuple before. */
#if PY_VERSION_HEX >= 0x03090000
#define FAST_ARGUMENTS(name) \
  static PyObject *name(PyObject *, PyObject *const *args, Py_ssize_t)
#define FAST_FLAGS METH_FASTCALL
#else
#define FAST_ARGUMENTS(name) \
  static PyObject *name##Items(PyObject *const *args); \
  static PyObject *name(PyObject *, PyObject *tuple) { return name##Items(PySequence_Fast_ITEMS(tuple)); } \
  static PyObject *name##Items(PyObject *const *args)
#define FAST_FLAGS METH_VARARGS
#endif

/* The function on top called with the 3 numbers of args. */
static PyObject *callOnTop(lua_State *L, PyObject *const *args)
{
  for (Py_ssize_t i = 0; i < 3; i++)
    lua_pushnumber(L, toDouble(args[i]));
  if (lua_pcall(L, 3, 1, 0) != 0) {
    lua_pop(L, 1);
    return PyErr_Format(PyExc_RuntimeError, "the call failed");
  }
  PyObject *result = toNumber(lua_tonumber(L, -1));
  lua_pop(L, 1);
  return result;
}


FAST_ARGUMENTS(call)
{
  if (!entered())
    return nullptr;
  lua_rawgeti(state, LUA_REGISTRYINDEX, functionRef);
  return callOnTop(state, args);
}


/* _G, read raw, holds the function: a host's global table has no metatable. */
FAST_ARGUMENTS(named)
{
  if (!entered())
    return nullptr;
  Py_ssize_t size;
  const char *name = PyUnicode_AsUTF8AndSize(args[0], &size);
  if (name == nullptr)
    return nullptr;
  lua_State *L = state;
  lua_pushglobaltable(L);
  lua_pushlstring(L, name, static_cast<size_t>(size));
  lua_rawget(L, -2);
  lua_remove(L, -2);
  return callOnTop(L, args + 1);
}


static PyObject *index(PyObject *, PyObject *key)
{
  if (!entered())
    return nullptr;
  lua_State *L = state;
  lua_rawgeti(L, LUA_REGISTRYINDEX, arrayRef);
  lua_pushnumber(L, toDouble(key));
  lua_rawget(L, -2);
  PyObject *result = toNumber(lua_tonumber(L, -1));
  lua_pop(L, 2);
  return result;
}


/* The array's values, its keys seen to be 1, 2, ... #t in turn. */
static PyObject *copy(PyObject *, PyObject *)
{
  if (!entered())
    return nullptr;
  lua_State *L = state;
  lua_rawgeti(L, LUA_REGISTRYINDEX, arrayRef);
  Py_ssize_t count = static_cast<Py_ssize_t>(lua_rawlen(L, -1)), done = 0;
  PyObject *list = PyList_New(count);
  if (list == nullptr) {
    lua_pop(L, 1);
    return nullptr;
  }
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    if (done == count || lua_type(L, -2) != LUA_TNUMBER ||
        lua_tonumber(L, -2) != static_cast<lua_Number>(done + 1)) {
      lua_pop(L, 3);
      Py_DECREF(list);
      return PyErr_Format(PyExc_RuntimeError, "not a sequence");
    }
    PyList_SET_ITEM(list, done, toNumber(lua_tonumber(L, -1)));
    done++;
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return list;
}


/* The record's fields: its length, 0, says it is no sequence. */
static PyObject *record(PyObject *, PyObject *)
{
  if (!entered())
    return nullptr;
  lua_State *L = state;
  lua_rawgeti(L, LUA_REGISTRYINDEX, recordRef);
  if (lua_rawlen(L, -1) != 0) {
    lua_pop(L, 1);
    return PyErr_Format(PyExc_RuntimeError, "the record is a sequence");
  }
  PyObject *dict = PyDict_New();
  lua_pushnil(L);
  while (dict != nullptr && lua_next(L, -2) != 0) {
    PyObject *key = toPython(L, -2), *value = toPython(L, -1);
    if (key == nullptr || value == nullptr || PyDict_SetItem(dict, key, value) != 0)
      Py_CLEAR(dict);
    Py_XDECREF(key);
    Py_XDECREF(value);
    lua_pop(L, 1);
  }
  lua_settop(L, dict != nullptr ? -2 : -3);
  return dict;
}


static PyObject *field(PyObject *, PyObject *key)
{
  if (!entered())
    return nullptr;
  lua_State *L = state;
  lua_rawgeti(L, LUA_REGISTRYINDEX, recordRef);
  if (!pushName(L, key)) {
    lua_pop(L, 1);
    return nullptr;
  }
  lua_rawget(L, -2);
  PyObject *result = toPython(L, -1);
  lua_pop(L, 2);
  return result;
}


FAST_ARGUMENTS(writeField)
{
  if (!entered())
    return nullptr;
  lua_State *L = state;
  lua_rawgeti(L, LUA_REGISTRYINDEX, recordRef);
  if (!pushName(L, args[0])) {
    lua_pop(L, 1);
    return nullptr;
  }
  lua_pushvalue(L, -1);
  lua_rawget(L, -3);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 3);
    return PyErr_Format(PyExc_KeyError, "a new key");
  }
  lua_pop(L, 1);
  lua_pushnumber(L, toDouble(args[1]));
  lua_rawset(L, -3);
  lua_pop(L, 1);
  Py_RETURN_NONE;
}


/* What view() makes: a registry slot that holds a Lua value, given back
** to the slots when the object goes. */
struct Held {
  PyObject_HEAD
  int ref;
};

static PyTypeObject *heldType = nullptr;

static void heldDealloc(PyObject *self)
{
  lua_pushboolean(state, 0);
  lua_rawseti(state, LUA_REGISTRYINDEX, reinterpret_cast<Held *>(self)->ref);
  slots[freeSlots++] = reinterpret_cast<Held *>(self)->ref;
  PyTypeObject *type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

static PyType_Slot heldSlots[] = {
  {Py_tp_dealloc, reinterpret_cast<void *>(heldDealloc)},
  {0, nullptr}
};

static PyType_Spec heldSpec = {"crossings.Held", sizeof(Held), 0, Py_TPFLAGS_DEFAULT, heldSlots};


static PyObject *view(PyObject *, PyObject *key)
{
  if (!entered())
    return nullptr;
  if (freeSlots == 0)
    return PyErr_Format(PyExc_RuntimeError, "no registry slot left");
  lua_State *L = state;
  lua_rawgeti(L, LUA_REGISTRYINDEX, unitsRef);
  lua_pushnumber(L, toDouble(key));
  lua_rawget(L, -2);
  Held *object = PyObject_New(Held, heldType);
  if (object == nullptr) {
    lua_pop(L, 2);
    return nullptr;
  }
  object->ref = slots[--freeSlots];
  lua_rawseti(L, LUA_REGISTRYINDEX, object->ref);
  lua_pop(L, 1);
  return reinterpret_cast<PyObject *>(object);
}


static PyObject *units(PyObject *, PyObject *)
{
  if (!entered())
    return nullptr;
  lua_State *L = state;
  lua_rawgeti(L, LUA_REGISTRYINDEX, unitsRef);
  Py_ssize_t count = static_cast<Py_ssize_t>(lua_rawlen(L, -1));
  PyObject *list = PyList_New(count);
  for (Py_ssize_t i = 0; list != nullptr && i < count; i++) {
    lua_rawgeti(L, -1, static_cast<int>(i + 1));
    PyObject *unit = PyTuple_New(FIELDS);
    for (int j = 0; unit != nullptr && j < FIELDS; j++) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, luaNames[j]);
      lua_rawget(L, -2);
      PyObject *value = toPython(L, -1);
      lua_pop(L, 1);
      if (value == nullptr)
        Py_CLEAR(unit);
      else
        PyTuple_SET_ITEM(unit, j, value);
    }
    lua_pop(L, 1);
    if (unit == nullptr)
      Py_CLEAR(list);
    else
      PyList_SET_ITEM(list, i, unit);
  }
  lua_pop(L, 1);
  return list;
}


static PyObject *moves(PyObject *, PyObject *list)
{
  if (!entered())
    return nullptr;
  lua_State *L = state;
  int top = lua_gettop(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, unitsRef);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
    PyObject **move = PySequence_Fast_ITEMS(PyList_GET_ITEM(list, i));
    lua_rawgeti(L, top + 1, static_cast<int>(i + 1));
    for (int j = 0; j < 2; j++) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, luaNames[j]);
      lua_pushvalue(L, -1);
      lua_rawget(L, -3);
      if (lua_isnil(L, -1)) {
        lua_settop(L, top);
        return PyErr_Format(PyExc_KeyError, "a new key");
      }
      lua_pop(L, 1);
      lua_pushnumber(L, toDouble(move[j]));
      lua_rawset(L, -3);
    }
    lua_pop(L, 1);
  }
  lua_settop(L, top);
  Py_RETURN_NONE;
}


/* --- records in one pass, as keshel.array and keshel.store read and write
** them: one protected call, Lua's t[k] and t[k] = v, numbers refused
** otherwise ---------------------------------------------------------------- */

#define ROW_FIELDS 4
#define MOVED_FIELDS 2
static const char *const rowNames[ROW_FIELDS] = {"x", "y", "hp", "speed"};
static int rowsRef = LUA_NOREF;

struct Rows {
  double *numbers;
  size_t count;
  int fields;
  bool write;
};

/* Stack: the Rows. The keys go to 2 ..., the records' list above them. */
static int walkRows(lua_State *L)
{
  Rows *rows = static_cast<Rows *>(lua_touserdata(L, 1));
  for (int j = 0; j < rows->fields; j++)
    lua_pushstring(L, rowNames[j]);
  lua_rawgeti(L, LUA_REGISTRYINDEX, rowsRef);
  int list = lua_gettop(L);
  for (size_t i = 0; i < rows->count; i++) {
    lua_rawgeti(L, list, static_cast<int>(i + 1));
    double *row = rows->numbers + i * rows->fields;
    for (int j = 0; j < rows->fields; j++) {
      lua_pushvalue(L, 2 + j);
      if (rows->write) {
        lua_pushnumber(L, row[j]);
        lua_settable(L, -3);
        continue;
      }
      lua_gettable(L, -2);
      if (lua_type(L, -1) != LUA_TNUMBER)
        return luaL_error(L, "not a number");
      row[j] = lua_tonumber(L, -1);
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  return 0;
}


static bool protectedRows(Rows *rows)
{
  lua_State *L = state;
  lua_pushcfunction(L, walkRows);
  lua_pushlightuserdata(L, rows);
  if (lua_pcall(L, 1, 0, 0) == 0)
    return true;
  lua_pop(L, 1);
  PyErr_SetString(PyExc_RuntimeError, "the records' walk failed");
  return false;
}


static PyObject *rows(PyObject *, PyObject *)
{
  if (!entered())
    return nullptr;
  lua_rawgeti(state, LUA_REGISTRYINDEX, rowsRef);
  size_t count = lua_rawlen(state, -1);
  lua_pop(state, 1);
  PyObject *bytes = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * ROW_FIELDS * sizeof(double)));
  if (bytes == nullptr)
    return nullptr;
  Rows walk = {reinterpret_cast<double *>(PyByteArray_AS_STRING(bytes)), count, ROW_FIELDS, false};
  PyObject *memory = protectedRows(&walk) ? PyMemoryView_FromObject(bytes) : nullptr;
  Py_DECREF(bytes);
  PyObject *typed = memory != nullptr ? PyObject_CallMethod(memory, "cast", "s(nn)", "d",
                                                            static_cast<Py_ssize_t>(count),
                                                            static_cast<Py_ssize_t>(ROW_FIELDS)) : nullptr;
  Py_XDECREF(memory);
  return typed;
}


static PyObject *place(PyObject *, PyObject *values)
{
  if (!entered())
    return nullptr;
  Py_buffer buffer;
  if (PyObject_GetBuffer(values, &buffer, PyBUF_C_CONTIGUOUS) != 0)
    return nullptr;
  lua_rawgeti(state, LUA_REGISTRYINDEX, rowsRef);
  size_t count = lua_rawlen(state, -1);
  lua_pop(state, 1);
  Rows walk = {static_cast<double *>(buffer.buf), count, MOVED_FIELDS, true};
  bool placed = static_cast<size_t>(buffer.len) == count * MOVED_FIELDS * sizeof(double);
  if (!placed)
    PyErr_SetString(PyExc_ValueError, "not a row a record");
  placed = placed && protectedRows(&walk);
  PyBuffer_Release(&buffer);
  if (!placed)
    return nullptr;
  Py_RETURN_NONE;
}


static PyObject *hold(PyObject *, PyObject *callable)
{
  Py_INCREF(callable);
  Py_XSETREF(held, callable);
  Py_RETURN_NONE;
}


static PyMethodDef pythonFunctions[] = {
  {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(call)), FAST_FLAGS, nullptr},
  {"named", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(named)), FAST_FLAGS, nullptr},
  {"index", index, METH_O, nullptr},
  {"copy", copy, METH_NOARGS, nullptr},
  {"field", field, METH_O, nullptr},
  {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(writeField)), FAST_FLAGS, nullptr},
  {"view", view, METH_O, nullptr},
  {"record", record, METH_NOARGS, nullptr},
  {"units", units, METH_NOARGS, nullptr},
  {"moves", moves, METH_O, nullptr},
  {"rows", rows, METH_NOARGS, nullptr},
  {"place", place, METH_O, nullptr},
  {"hold", hold, METH_O, nullptr},
  {nullptr, nullptr, 0, nullptr}
};

static PyModuleDef pythonModule = {
  PyModuleDef_HEAD_INIT, "crossings", nullptr, -1, pythonFunctions,
  nullptr, nullptr, nullptr, nullptr
};


/* Checks for the error that a nested call may have left pending, as
** every way into Python from Lua must. */
static int callback(lua_State *L)
{
  if (PyErr_Occurred())
    PyErr_Clear();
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
  lua_pushnumber(L, toDouble(result));
  Py_DECREF(result);
  return 1;
}


static int holdField(lua_State *L, const char *name, int type)
{
  lua_getfield(L, 1, name);
  luaL_checktype(L, -1, type);
  return luaL_ref(L, LUA_REGISTRYINDEX);
}


static int bind(lua_State *L)
{
  luaL_checktype(L, 1, LUA_TTABLE);
  functionRef = holdField(L, "call", LUA_TFUNCTION);
  arrayRef = holdField(L, "array", LUA_TTABLE);
  recordRef = holdField(L, "record", LUA_TTABLE);
  unitsRef = holdField(L, "units", LUA_TTABLE);
  rowsRef = holdField(L, "rows", LUA_TTABLE);
  for (int i = 0; i < FIELDS; i++) {
    lua_pushstring(L, fieldNames[i]);
    luaNames[i] = luaL_ref(L, LUA_REGISTRYINDEX);
    pythonNames[i] = PyUnicode_InternFromString(fieldNames[i]);
  }
  while (freeSlots < SLOTS) {
    lua_pushboolean(L, 0);
    slots[freeSlots++] = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  state = L;
  hostState = PyThreadState_Get();
  heldType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&heldSpec));
  PyObject *module = heldType != nullptr ? PyModule_Create(&pythonModule) : nullptr;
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
  registerModule(L, "crossings", FUNCTIONS);
  return 1;
}

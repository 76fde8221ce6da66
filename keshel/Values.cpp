/*
** Values both ways. Lua's nil, booleans, numbers and strings become
** Python's None, bool, int or float, and str (UTF-8, with surrogateescape
** so that any bytes come back the same); tables, functions and other
** values become views that hold them. Python's containers become new
** tables, callables Lua functions, anything else a box that comes back
** as the same object. Numbers follow the Lua's kinds: from 5.3 an integer
** is an int and a float a float, both ways; before, a whole number up to
** 2^53 is an int, and an int any number a double holds exactly. A Lua
** error value becomes the Python exception it carries, or a LuaError.
*/

#include <cmath>
#include <cstdint>

#include "Values.h"
#include "Errors.h"
#include "Functions.h"  /* the one tie: see Values.h */


/* A view of the value at index, in a spare registry slot. */
static PyObject *makeView(PyTypeObject *type, lua_State *L, int index)
{
  State *state = callState;
  assert(type->tp_base == ViewType && state->spareCount > 0);
  int ref = state->spareSlots[--state->spareCount];
  View *view = PyObject_New(View, type);
  if (view == nullptr) {
    state->spareSlots[state->spareCount++] = ref;
    return nullptr;
  }
  view->ref = ref;
  view->state = state;
  state->views++;
  view->pointer = lua_topointer(L, index);
  view->layout = nullptr;
#if defined(KESHEL_VECTORCALL)
  view->call = functionVectorcall;
#endif
  /* Unprotected: the slot exists, so setting it allocates nothing. */
  lua_pushvalue(L, index);
  lua_rawseti(L, LUA_REGISTRYINDEX, ref);
  return reinterpret_cast<PyObject *>(view);
}


bool viewOf(PyTypeObject *type, lua_State *L, int index, PyObject **slot)
{
  assert(*slot == nullptr);
  luaL_checkstack(L, 1 + CROSSING_SLOTS, "no room on the Lua stack for a value");
  if (callState->spareCount == 0)
    reserveSlots(L);
  *slot = makeView(type, L, index);
  return *slot != nullptr;
}


PyObject *quickToObject(lua_State *L, int index, int type, bool *slow)
{
  /* A function or a userdata may be a Python object's: reading its
  ** upvalue and metatable takes room, but allocates nothing. */
  bool looked = type == LUA_TFUNCTION || type == LUA_TUSERDATA;
  if (callState->spareCount == 0 || (looked && !lua_checkstack(L, 2 + CROSSING_SLOTS))) {
    *slow = true;
    return nullptr;
  }
  if (index < 0)
    index = lua_gettop(L) + index + 1;
  PyObject *original = nullptr;
  if (type == LUA_TFUNCTION && lua_tocfunction(L, index) == callPython) {
    lua_getupvalue(L, index, 1);
    original = boxed(L, -1);
    lua_pop(L, 1);
  }
  else if (type == LUA_TUSERDATA)
    original = boxed(L, index);
  if (original != nullptr) {
    Py_INCREF(original);
    return original;
  }
  return makeView(type == LUA_TTABLE ? TableType : type == LUA_TFUNCTION ? FunctionType : ObjectType,
                  L, index);
}


bool toPython(lua_State *L, int index, PyObject **slot)
{
  assert(*slot == nullptr);  /* a slot that held a reference would lose it */
  int type = lua_type(L, index);
  if (!isSimple(type)) {
    checkStack(L, 2 + CROSSING_SLOTS, "no room on the Lua stack for a value");
    if (callState->spareCount == 0)
      reserveSlots(L);
  }
  bool slow = false;
  *slot = quickToPython(L, index, &slow);
  assert(!slow);
  return *slot != nullptr;
}


bool readResults(lua_State *L, int first, Task *task)
{
  assert(task->owned.result == nullptr);
  int count = lua_gettop(L) - first + 1;
  if (count <= 0) {
    Py_INCREF(Py_None);
    task->owned.result = Py_None;
    return true;
  }
  if (count == 1)
    return toPython(L, first, &task->owned.result);
  task->owned.result = PyTuple_New(count);
  if (task->owned.result == nullptr)
    return false;
  PyObject **items = PySequence_Fast_ITEMS(task->owned.result);
  for (int i = 0; i < count; i++) {
    if (!toPython(L, first + i, &items[i]))
      return false;
  }
  return true;
}


#if defined(VANTOR_LUA_INTEGERS)
/* An int that fits a Lua integer, 64 bits, or an OverflowError. */
static bool pushInteger(lua_State *L, PyObject *value)
{
  int overflow;
  long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (integer == -1 && !overflow && PyErr_Occurred())
    return false;
  if (overflow != 0) {
    PyErr_SetString(PyExc_OverflowError, "int too large to be a Lua integer (64 bits)");
    return false;
  }
  lua_pushinteger(L, static_cast<lua_Integer>(integer));
  return true;
}
#else
/* An int that a double holds exactly, or an OverflowError. */
bool integerToLua(PyObject *value, lua_Number *number)
{
  int overflow;
  long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (integer == -1 && !overflow && PyErr_Occurred())
    return false;
  if (!overflow) {
    *number = static_cast<lua_Number>(integer);
    if (-(1LL << 53) <= integer && integer <= (1LL << 53))
      return true;
    if (*number < 9223372036854775808.0 && static_cast<long long>(*number) == integer)
      return true;
    PyErr_Format(PyExc_OverflowError, "%lld cannot be held exactly by a Lua number", integer);
    return false;
  }
  *number = PyLong_AsDouble(value);
  if (*number == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError))
      return false;
    PyErr_Clear();
  }
  else {
    PyObject *back = PyLong_FromDouble(*number);
    if (back == nullptr)
      return false;
    int same = PyObject_RichCompareBool(back, value, Py_EQ);
    Py_DECREF(back);
    if (same != 0)
      return same > 0;
  }
  PyErr_SetString(PyExc_OverflowError, "int too large to be held exactly by a Lua number");
  return false;
}


static bool pushInteger(lua_State *L, PyObject *value)
{
  lua_Number number;
  if (!integerToLua(value, &number))
    return false;
  lua_pushnumber(L, number);
  return true;
}
#endif


/* The containers met in a walk over Python values, by address: an open
** table, on the stack until it grows. */
#define SEEN_FIRST 64
#define SEEN_MOST 4096       /* containers looked at, at most */
#define TREE_DEPTH 64        /* and how deep */

struct Seen {
  PyObject **slots;
  size_t room, count;
  PyObject *first[SEEN_FIRST];
};

/* False when object was met before, or when there is no room for it. */
static bool firstTime(Seen *seen, PyObject *object)
{
  if (2 * (seen->count + 1) > seen->room) {
    size_t room = 2 * seen->room;
    PyObject **slots = static_cast<PyObject **>(PyMem_Calloc(room, sizeof(PyObject *)));
    if (slots == nullptr)
      return false;
    for (size_t i = 0; i < seen->room; i++) {
      for (size_t j = (reinterpret_cast<uintptr_t>(seen->slots[i]) >> 4) & (room - 1);
           seen->slots[i] != nullptr; j = (j + 1) & (room - 1)) {
        if (slots[j] == nullptr) {
          slots[j] = seen->slots[i];
          break;
        }
      }
    }
    if (seen->slots != seen->first)
      PyMem_Free(seen->slots);
    seen->slots = slots;
    seen->room = room;
  }
  size_t i = (reinterpret_cast<uintptr_t>(object) >> 4) & (seen->room - 1);
  for (; seen->slots[i] != nullptr; i = (i + 1) & (seen->room - 1)) {
    if (seen->slots[i] == object)
      return false;
  }
  seen->slots[i] = object;
  seen->count++;
  return true;
}


static bool isContainer(PyObject *value)
{
  return PyDict_Check(value) || PyList_Check(value) || PyTuple_Check(value);
}


/* Whether a container holds some container twice (shared, or within
** itself), or more or deeper ones than are worth looking at. Runs no
** Python code and touches no Lua. */
static bool repeats(PyObject *value, int depth, Seen *seen)
{
  if (depth > TREE_DEPTH || seen->count >= SEEN_MOST || !firstTime(seen, value))
    return true;
  if (PyDict_Check(value)) {
    PyObject *key, *item;
    Py_ssize_t position = 0;
    while (PyDict_Next(value, &position, &key, &item)) {
      if ((isContainer(key) && repeats(key, depth + 1, seen)) ||
          (isContainer(item) && repeats(item, depth + 1, seen)))
        return true;
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); i++) {
    PyObject *item = PySequence_Fast_GET_ITEM(value, i);
    if (isContainer(item) && repeats(item, depth + 1, seen))
      return true;
  }
  return false;
}


static bool isTree(PyObject *value)
{
  Seen seen;
  seen.slots = seen.first;
  seen.room = SEEN_FIRST;
  seen.count = 0;
  for (PyObject *&slot : seen.first)
    slot = nullptr;
  /* A list of containers (of records, of moves): room for them all, ahead. */
  Py_ssize_t items = PyList_Check(value) || PyTuple_Check(value) ? PySequence_Fast_GET_SIZE(value) : 0;
  if (items > SEEN_FIRST / 2 && isContainer(PySequence_Fast_GET_ITEM(value, 0))) {
    size_t room = SEEN_FIRST;
    while (room < 2 * static_cast<size_t>(items < SEEN_MOST ? items + 1 : SEEN_MOST))
      room *= 2;
    PyObject **slots = static_cast<PyObject **>(PyMem_Calloc(room, sizeof(PyObject *)));
    if (slots != nullptr) {
      seen.slots = slots;
      seen.room = room;
    }
  }
  bool tree = !repeats(value, 0, &seen);
  if (seen.slots != seen.first)
    PyMem_Free(seen.slots);
  return tree;
}


/* A container becomes a new table. Where it holds a container twice, the
** tables made are kept by address in a table of their own, so that each
** is made once; a tree of containers needs none. */
static bool pushContainer(lua_State *L, PyObject *value, Task *task)
{
  MadeTables &tables = task->tables;
  assert(tables.kind != MadeTables::KEPT || lua_type(L, tables.index) == LUA_TTABLE);
  bool own = tables.kind == MadeTables::UNSEEN;  /* the outermost container: its run's tables */
  if (own) {
    if (isTree(value))
      tables.kind = MadeTables::TREE;
    else {
      lua_newtable(L);
      tables = {MadeTables::KEPT, lua_gettop(L)};
    }
  }
  else if (tables.kind == MadeTables::KEPT) {
    lua_pushlightuserdata(L, value);
    lua_rawget(L, tables.index);
    if (!lua_isnil(L, -1))
      return true;  /* met before: a shared or a cyclic container */
    lua_pop(L, 1);
  }

  bool dict = PyDict_Check(value);
  Py_ssize_t size = dict ? PyDict_Size(value) : PySequence_Fast_GET_SIZE(value);
  int narr = dict ? 0 : static_cast<int>(size < 1 << 20 ? size : 1 << 20);
  lua_createtable(L, narr, dict ? static_cast<int>(size < 1 << 20 ? size : 1 << 20) : 0);
  int table = lua_gettop(L);
  if (tables.kind == MadeTables::KEPT) {
    lua_pushlightuserdata(L, value);
    lua_pushvalue(L, table);
    lua_rawset(L, tables.index);
  }

  /* A plain item takes one slot, of those pushPython made sure of. */
  bool ok = true;
  if (dict) {
    PyObject *key, *item;
    Py_ssize_t position = 0;
    while (ok && PyDict_Next(value, &position, &key, &item)) {
      ok = (pushPlain(L, key) || pushPython(L, key, task)) && (pushPlain(L, item) || pushPython(L, item, task));
      if (ok)
        lua_rawset(L, table);
    }
  }
  else {
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(value); i++) {
      PyObject *item = PySequence_Fast_GET_ITEM(value, i);
      ok = pushPlain(L, item) || pushPython(L, item, task);
      if (ok)
        lua_rawseti(L, table, static_cast<int>(i + 1));
    }
  }
  if (own && ok) {
    if (tables.kind == MadeTables::KEPT)
      lua_remove(L, tables.index);
    tables = {MadeTables::UNSEEN, 0};
  }
  return ok;
}


bool pushKnownFunction(lua_State *L, PyObject *callable)
{
  if (!lua_checkstack(L, 2))
    return false;
  lua_rawgeti(L, LUA_REGISTRYINDEX, callState->functionsRef);
  lua_pushlightuserdata(L, callable);
  lua_rawget(L, -2);
  lua_replace(L, -2);
  if (lua_tocfunction(L, -1) == callPython) {
    /* A function whose box was finalized (one that a finalizer brought
    ** back, in 5.1) holds nothing any more, and another callable may have
    ** its address now. */
    lua_getupvalue(L, -1, 1);
    bool same = *static_cast<PyObject **>(lua_touserdata(L, -1)) == callable;
    lua_pop(L, 1);
    if (same)
      return true;
  }
  lua_pop(L, 1);
  return false;
}


/* callable borrowed; inside a protected call. Stack: pushes its Lua
** function, made once while Lua holds it and kept at functionsRef. */
static void pushFunction(lua_State *L, PyObject *callable)
{
  if (pushKnownFunction(L, callable))
    return;
  pushBox(L, callable);
  lua_pushlightuserdata(L, callState);
  lua_pushcclosure(L, callPython, 2);
  lua_rawgeti(L, LUA_REGISTRYINDEX, callState->functionsRef);
  lua_pushlightuserdata(L, callable);
  lua_pushvalue(L, -3);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}


bool pushPython(lua_State *L, PyObject *value, Task *task)
{
  checkStack(L, 3 + CROSSING_SLOTS, "Python values nested too deep for Lua");
  if (value == Py_None)
    lua_pushnil(L);
  else if (PyBool_Check(value))
    lua_pushboolean(L, value == Py_True);
  else if (PyLong_Check(value)) {
    if (!pushInteger(L, value))
      return false;
  }
  else if (PyFloat_Check(value))
    lua_pushnumber(L, PyFloat_AS_DOUBLE(value));
  else if (PyUnicode_Check(value)) {
    Py_ssize_t size;
    const char *text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) {
      /* surrogates: the bytes that a Lua string decoded with surrogateescape had */
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        return false;
      PyErr_Clear();
      PyObject *&scratch = task->owned.scratch;
      Py_XSETREF(scratch, PyUnicode_AsEncodedString(value, "utf-8", "surrogateescape"));
      if (scratch == nullptr)
        return false;
      text = PyBytes_AS_STRING(scratch);
      size = PyBytes_GET_SIZE(scratch);
    }
    lua_pushlstring(L, text, static_cast<size_t>(size));
  }
  else if (PyBytes_Check(value))
    lua_pushlstring(L, PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
  else if (isView(value))
    return pushView(L, value);
  else if (PyDict_Check(value) || PyList_Check(value) || PyTuple_Check(value))
    return pushContainer(L, value, task);
  else if (PyCallable_Check(value))
    pushFunction(L, value);
  else
    pushBox(L, value);
  return true;
}


bool pushArguments(lua_State *L, const Arguments &arguments, Task *task)
{
  assert(PyTuple_Check(arguments.tuple) && arguments.first >= 0);
  Py_ssize_t count = PyTuple_GET_SIZE(arguments.tuple) - arguments.first;
  if (count > 0)
    luaL_checkstack(L, static_cast<int>(count < 1 << 20 ? count : 1 << 20) + CROSSING_SLOTS,
                    "too many arguments for Lua");
  for (Py_ssize_t i = arguments.first; i < PyTuple_GET_SIZE(arguments.tuple); i++) {
    if (!pushPython(L, PyTuple_GET_ITEM(arguments.tuple, i), task))
      return false;
  }
  return true;
}


bool pushKey(lua_State *L, PyObject *key, Task *task)
{
  if (pushCachedKey(L, key))
    return true;
  if (!pushPython(L, key, task))
    return false;
  keepKey(L, key);
  return true;
}


/* --- errors ----------------------------------------------------------- */

static int readError(lua_State *L, Task *task)
{
  if (!toPython(L, 1, &task->owned.result) ||
      (lua_gettop(L) > 1 && !toPython(L, 2, &task->owned.traceback)))
    task->failed = true;
  return 0;
}


void raiseFromLua(lua_State *L, int status)
{
  int error = lua_gettop(L), traceback = 0;
  if (isWrapped(L, error)) {
    lua_rawgeti(L, error, 1);
    lua_rawgeti(L, error, 2);
    traceback = lua_gettop(L);
    error = traceback - 1;
  }

  PyObject *original = boxed(L, error);
  if (original != nullptr && PyExceptionInstance_Check(original)) {
    Py_INCREF(original);
    Py_INCREF(Py_TYPE(original));
    PyErr_Restore(reinterpret_cast<PyObject *>(Py_TYPE(original)), original,
                  PyException_GetTraceback(original));
    return;
  }

  /* Simple values are read unprotected: they take no Lua allocation, nor
  ** the C level that a protected call would, which an error of a call
  ** that failed for want of one (C stack overflow) does not have. */
  Task task = {};
  int read = 0, type = lua_type(L, error);
  if (isSimple(type) && (traceback == 0 || lua_type(L, traceback) == LUA_TSTRING)) {
    task.owned.result = simpleToPython(L, error, type);
    if (traceback != 0 && task.owned.result != nullptr)
      task.owned.traceback = simpleToPython(L, traceback, LUA_TSTRING);
    task.failed = task.owned.result == nullptr || (traceback != 0 && task.owned.traceback == nullptr);
  }
  else {
    task.run = readError;
    int top = lua_gettop(L);
    lua_pushvalue(L, error);
    if (traceback != 0)
      lua_pushvalue(L, traceback);
    read = protect(L, &task, traceback != 0 ? 2 : 1);
    lua_settop(L, top);
  }
  if (read != 0 || task.failed) {
    finishTask(&task);
    if (!PyErr_Occurred())
      PyErr_NoMemory();
    return;
  }

  PyObject *value = task.owned.result;
  PyObject *message;
  if (PyUnicode_Check(value)) {
    message = value;
    Py_INCREF(message);
  }
  else if (lua_type(L, error) == LUA_TNUMBER)
    message = PyObject_Str(value);
  else
    message = PyUnicode_FromFormat(status == LUA_ERRMEM ? "not enough memory" : "(error object is a %s value)",
                                   lua_typename(L, lua_type(L, error)));
  PyObject *exception = message ? PyObject_CallFunctionObjArgs(LuaError, message, nullptr) : nullptr;
  if (exception != nullptr &&
      (PyObject_SetAttrString(exception, "value", value) != 0 ||
       PyObject_SetAttrString(exception, "traceback",
                              task.owned.traceback ? task.owned.traceback : Py_None) != 0))
    Py_CLEAR(exception);
  if (exception != nullptr) {
    PyErr_SetObject(LuaError, exception);
    Py_DECREF(exception);
  }
  Py_XDECREF(message);
  finishTask(&task);
}

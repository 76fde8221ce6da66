/*
** Values both ways. Lua's nil, booleans, numbers and strings become
** Python's None, bool, int or float, and str (UTF-8, with surrogateescape
** so that any bytes come back the same); tables, functions and other
** values become views that hold them. Python's containers become new
** tables, callables Lua functions, anything else a box that comes back
** as the same object. Numbers follow the Lua's kinds: from 5.3 an integer
** is an int and a float a float, both ways; before, a whole number up to
** 2^53 is an int, and an int any number a double holds exactly.
*/

#include <cmath>
#include <cstdint>

#include "Bridge.h"


bool hasMetatable(lua_State *L, int index, int type, int ref)
{
  if (lua_type(L, index) != type || !lua_getmetatable(L, index))
    return false;
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}


static bool isBox(lua_State *L, int index)
{
  bool box = hasMetatable(L, index, LUA_TUSERDATA, boxMetaRef);
  assert(!box || lua_rawlen(L, index) == sizeof(PyObject *));
  return box;
}


PyObject *boxed(lua_State *L, int index)
{
  return isBox(L, index) ? *static_cast<PyObject **>(lua_touserdata(L, index)) : nullptr;
}


/* The box's metamethods can be called with anything, through debug.getmetatable. */
PyObject **checkBox(lua_State *L, int index)
{
  if (!isBox(L, index))
    luaL_argerror(L, index, lua_pushfstring(L, "a Python object expected, got %s", luaL_typename(L, index)));
  return static_cast<PyObject **>(lua_touserdata(L, index));
}


void pushBox(lua_State *L, PyObject *object)
{
  PyObject **slot = static_cast<PyObject **>(lua_newuserdata(L, sizeof(PyObject *)));
  *slot = nullptr;
  lua_rawgeti(L, LUA_REGISTRYINDEX, boxMetaRef);
  lua_setmetatable(L, -2);
  Py_INCREF(object);
  *slot = object;
}


/* A view of the value at index, in a spare registry slot. */
static PyObject *makeView(PyTypeObject *type, lua_State *L, int index)
{
  assert(type->tp_base == ViewType && spareCount > 0);
  int ref = spareSlots[--spareCount];
  View *view = PyObject_New(View, type);
  if (view == nullptr) {
    spareSlots[spareCount++] = ref;
    return nullptr;
  }
  view->ref = ref;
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
  if (spareCount == 0)
    reserveSlots(L);
  *slot = makeView(type, L, index);
  return *slot != nullptr;
}


PyObject *quickToObject(lua_State *L, int index, int type, bool *slow)
{
  /* A function or a userdata may be a Python object's: reading its
  ** upvalue and metatable takes room, but allocates nothing. */
  bool looked = type == LUA_TFUNCTION || type == LUA_TUSERDATA;
  if (spareCount == 0 || (looked && !lua_checkstack(L, 2 + CROSSING_SLOTS))) {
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
    if (spareCount == 0)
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
  int own = 0;
  assert(task->tables == 0 || task->tables == TREE || lua_type(L, task->tables) == LUA_TTABLE);
  if (task->tables == 0) {
    if (isTree(value))
      task->tables = own = TREE;
    else {
      lua_newtable(L);
      task->tables = own = lua_gettop(L);
    }
  }
  else if (task->tables != TREE) {
    lua_pushlightuserdata(L, value);
    lua_rawget(L, task->tables);
    if (!lua_isnil(L, -1))
      return true;  /* met before: a shared or a cyclic container */
    lua_pop(L, 1);
  }

  bool dict = PyDict_Check(value);
  Py_ssize_t size = dict ? PyDict_Size(value) : PySequence_Fast_GET_SIZE(value);
  int narr = dict ? 0 : static_cast<int>(size < 1 << 20 ? size : 1 << 20);
  lua_createtable(L, narr, dict ? static_cast<int>(size < 1 << 20 ? size : 1 << 20) : 0);
  int table = lua_gettop(L);
  if (task->tables != TREE) {
    lua_pushlightuserdata(L, value);
    lua_pushvalue(L, table);
    lua_rawset(L, task->tables);
  }

  bool ok = true;
  if (dict) {
    PyObject *key, *item;
    Py_ssize_t position = 0;
    while (ok && PyDict_Next(value, &position, &key, &item)) {
      ok = pushPython(L, key, task) && pushPython(L, item, task);
      if (ok)
        lua_rawset(L, table);
    }
  }
  else {
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(value); i++) {
      ok = pushPython(L, PySequence_Fast_GET_ITEM(value, i), task);
      if (ok)
        lua_rawseti(L, table, static_cast<int>(i + 1));
    }
  }
  if (own != 0 && ok) {
    if (own != TREE)
      lua_remove(L, own);
    task->tables = 0;
  }
  return ok;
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
    lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(value));
  else if (PyDict_Check(value) || PyList_Check(value) || PyTuple_Check(value))
    return pushContainer(L, value, task);
  else if (PyCallable_Check(value)) {
    pushBox(L, value);
    lua_pushcclosure(L, callPython, 1);
  }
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


/* --- what every view shares: the view type ---------------------------- */

static void viewDealloc(PyObject *self)
{
  PyTypeObject *type = Py_TYPE(self);
  releaseRef(reinterpret_cast<View *>(self)->ref);
  forgetLayout(self);
  type->tp_free(self);
#if PY_VERSION_HEX >= 0x03080000
  Py_DECREF(type);  /* instances of heap types hold their type */
#endif
}


static Py_hash_t viewHash(PyObject *self)
{
  /* addresses are aligned: their low bits say nothing */
  uintptr_t address = reinterpret_cast<uintptr_t>(reinterpret_cast<View *>(self)->pointer);
  Py_hash_t hash = static_cast<Py_hash_t>(address >> 4 | address << (8 * sizeof(address) - 4));
  return hash == -1 ? -2 : hash;
}


/* The same Lua value, whatever view shows it. */
static PyObject *viewCompare(PyObject *self, PyObject *other, int op)
{
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self))
    Py_RETURN_NOTIMPLEMENTED;
  bool same = reinterpret_cast<View *>(self)->pointer == reinterpret_cast<View *>(other)->pointer;
  return PyBool_FromLong(same == (op == Py_EQ));
}


/* Each view type's repr, with what it shows. */
PyObject *viewRepr(PyObject *self, const char *kind)
{
  return PyUnicode_FromFormat("<Lua %s %p>", kind, reinterpret_cast<View *>(self)->pointer);
}


static PyType_Slot viewSlots[] = {
  {Py_tp_dealloc, reinterpret_cast<void *>(viewDealloc)},
  {Py_tp_hash, reinterpret_cast<void *>(viewHash)},
  {Py_tp_richcompare, reinterpret_cast<void *>(viewCompare)},
#if defined(Py_bf_getbuffer)
  {Py_bf_getbuffer, reinterpret_cast<void *>(viewGetBuffer)},
#endif
  {Py_tp_doc, const_cast<char *>("A view of a Lua value.")},
  {0, nullptr}
};

PyType_Spec ViewLayout = {"keshel.View", sizeof(View), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, viewSlots};

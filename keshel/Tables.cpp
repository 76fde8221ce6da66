/*
** Lua tables in Python: keshel.Table, a live view. t[k] and t[k] = v are
** Lua's own indexing (metamethods honoured; rawget and rawset beside
** them), len(t) is #t (which honours __len from 5.2), iteration follows
** next(). Copies.cpp makes whole copies.
*/

#include <climits>

#include "Tables.h"
#include "Functions.h"


PyTypeObject *IteratorType = nullptr;


static int readIndex(lua_State *L, Task *task)
{
  const IndexInput &in = task->in.index;
  if (!pushView(L, in.table)) {
    task->failed = true;
    return 0;
  }
  if (!pushKey(L, in.key, task)) {
    task->failed = true;
    return 0;
  }
  if (in.raw)
    lua_rawget(L, -2);
  else {
    setBusy(0);
    lua_gettable(L, -2);
    setBusy(1);
    if (PyErr_Occurred())
      printError();
  }
  task->failed = !toPython(L, -1, &task->owned.result);
  return 0;
}


static int writeIndex(lua_State *L, Task *task)
{
  const IndexInput &in = task->in.index;
  if (!pushView(L, in.table)) {
    task->failed = true;
    return 0;
  }
  if (!pushKey(L, in.key, task) || !pushPython(L, in.value != nullptr ? in.value : Py_None, task)) {
    task->failed = true;
    return 0;
  }
  if (in.raw)
    lua_rawset(L, -3);
  else {
    setBusy(0);
    lua_settable(L, -3);
    setBusy(1);
    if (PyErr_Occurred())
      printError();
  }
  Py_INCREF(Py_None);
  task->owned.result = Py_None;
  return 0;
}


/* A slice would be a key that no later read finds: refused, with a
** TypeError. */
static bool isSlice(PyObject *key)
{
  if (!PySlice_Check(key))
    return false;
  PyErr_SetString(PyExc_TypeError, "Lua tables take no slices");
  return true;
}


/* An int key that Lua's integer index takes as it is, in *index; 0
** (no such index) for any other key. */
static bool isIndex(PyObject *key, int *index)
{
  *index = 0;
  if (!PyLong_CheckExact(key))
    return false;
  int overflow;
  long value = PyLong_AsLongAndOverflow(key, &overflow);
  if (overflow != 0 || value == 0 || value < INT_MIN || value > INT_MAX)
    return false;
  *index = static_cast<int>(value);
  return true;
}


/* A read that needs no protected call takes a key that needs no Lua
** allocation, and finds it, or finds it missing from a table with no
** metatable that could answer for it. */
static PyObject *get(PyObject *self, PyObject *key, bool raw)
{
  if (isSlice(key))
    return nullptr;
  int top;
  lua_State *L = enterWith(self, &top);
  if (L == nullptr)
    return nullptr;
  /* Unprotected: a raw read and a metatable's lookup neither allocate nor
  ** call a metamethod, and the key was there to push. */
  lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(self));
  int index;
  if (isIndex(key, &index) || pushQuick(L, key)) {
    if (index != 0)
      lua_rawgeti(L, -1, index);
    else
      lua_rawget(L, -2);
    if (raw || !lua_isnil(L, -1) || !lua_getmetatable(L, -2)) {
      bool slow = false;
      PyObject *value = quickToPython(L, top + 2, &slow);
      lua_settop(L, top);
      if (!slow)
        return value;
    }
  }
  lua_settop(L, top);
  Task task = {};
  task.run = readIndex;
  task.in.index = {self, key, nullptr, raw};
  return cross(&task);
}


/* A write that needs no protected call gives a key that the table has a
** value that needs no Lua allocation: in place, and with no __newindex,
** which Lua calls only for a missing key. */
static int set(PyObject *self, PyObject *key, PyObject *value, bool raw)
{
  if (isSlice(key))
    return -1;
  int top;
  lua_State *L = enterWith(self, &top);
  if (L == nullptr)
    return -1;
  /* Unprotected: reading the key finds its node, and setting a node that
  ** exists allocates nothing. */
  lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(self));
  if (pushQuick(L, key)) {
    lua_pushvalue(L, -1);
    lua_rawget(L, -3);
    bool present = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (present && pushQuick(L, value != nullptr ? value : Py_None)) {
      lua_rawset(L, -3);
      lua_settop(L, top);
      return 0;
    }
  }
  lua_settop(L, top);
  Task task = {};
  task.run = writeIndex;
  task.in.index = {self, key, value, raw};
  PyObject *result = cross(&task);
  Py_XDECREF(result);
  return result != nullptr ? 0 : -1;
}


static PyObject *tableGet(PyObject *self, PyObject *key)
{
  return get(self, key, false);
}


static int tableSet(PyObject *self, PyObject *key, PyObject *value)
{
  return set(self, key, value, false);
}


static PyObject *tableRawGet(PyObject *self, PyObject *key)
{
  return get(self, key, true);
}


static PyObject *tableRawSet(PyObject *self, PyObject *args)
{
  PyObject *key, *value;
  if (!PyArg_ParseTuple(args, "OO:rawset", &key, &value))
    return nullptr;
  if (set(self, key, value, true) != 0)
    return nullptr;
  Py_RETURN_NONE;
}


static int tableContains(PyObject *self, PyObject *key)
{
  PyObject *value = get(self, key, false);
  if (value == nullptr)
    return -1;
  int found = value != Py_None;
  Py_DECREF(value);
  return found;
}


#if LUA_VERSION_NUM >= 502
/* #t from 5.2 honours __len, which may raise, allocate or call Python. */
static int readLength(lua_State *L, Task *task)
{
  if (!pushView(L, task->in.table)) {
    task->failed = true;
    return 0;
  }
  lua_Integer length = luaL_len(L, -1);
  task->owned.result = PyLong_FromLongLong(static_cast<long long>(length));
  task->failed = task->owned.result == nullptr;
  return 0;
}
#endif


/* len(t) is Lua's #t. The raw length, all that 5.1 has for a table,
** neither allocates nor calls a metamethod. */
static Py_ssize_t tableLength(PyObject *self)
{
  int top;
  lua_State *L = enterWith(self, &top);
  if (L == nullptr)
    return -1;
  lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(self));
#if LUA_VERSION_NUM >= 502
  if (luaL_getmetafield(L, -1, "__len") != LUA_TNIL) {
    lua_pop(L, 2);
    Task task = {};
    task.run = readLength;
    task.in.table = self;
    PyObject *length = cross(&task);
    if (length == nullptr)
      return -1;
    Py_ssize_t size = PyLong_AsSsize_t(length);
    Py_DECREF(length);
    if (size < 0 && !PyErr_Occurred())
      PyErr_Format(PyExc_ValueError, "the table's __len gave %zd, not a length", size);
    return size < 0 ? -1 : size;
  }
#endif
  size_t length = lua_rawlen(L, -1);
  lua_pop(L, 1);
  return static_cast<Py_ssize_t>(length);
}


static int tableTrue(PyObject *)
{
  return 1;  /* as in Lua, an empty table is no false value */
}


/* --- iteration -------------------------------------------------------- */

enum { KEYS, VALUES, ITEMS };

struct Iterator {
  PyObject_HEAD
  PyObject *table;
  int keyRef;  /* registry slot of the last key, rewritten at each step */
  int kind;
  bool done;
};


static int step(lua_State *L, Task *task)
{
  Iterator *iterator = reinterpret_cast<Iterator *>(task->in.iterator);
  assert(!iterator->done);
  if (!pushView(L, iterator->table)) {
    task->failed = true;
    return 0;
  }
  if (iterator->keyRef == LUA_NOREF)
    lua_pushnil(L);
  else
    lua_rawgeti(L, LUA_REGISTRYINDEX, iterator->keyRef);
  if (lua_next(L, 1) == 0) {
    iterator->done = true;
    return 0;
  }
  lua_pushvalue(L, 2);
  if (iterator->keyRef == LUA_NOREF)
    iterator->keyRef = luaL_ref(L, LUA_REGISTRYINDEX);
  else
    lua_rawseti(L, LUA_REGISTRYINDEX, iterator->keyRef);
  PyObject *&result = task->owned.result;
  if (iterator->kind == ITEMS) {
    result = PyTuple_New(2);
    task->failed = result == nullptr ||
                   !toPython(L, 2, &PySequence_Fast_ITEMS(result)[0]) ||
                   !toPython(L, 3, &PySequence_Fast_ITEMS(result)[1]);
  }
  else
    task->failed = !toPython(L, iterator->kind == KEYS ? 2 : 3, &result);
  return 0;
}


static PyObject *iteratorNext(PyObject *self)
{
  Iterator *iterator = reinterpret_cast<Iterator *>(self);
  if (iterator->done)
    return nullptr;
  Task task = {};
  task.run = step;
  task.in.iterator = self;
  PyObject *result = cross(&task);
  if (iterator->done) {
    releaseRef(reinterpret_cast<View *>(iterator->table)->state, iterator->keyRef);
    iterator->keyRef = LUA_NOREF;
  }
  return result;
}


static void iteratorDealloc(PyObject *self)
{
  Iterator *iterator = reinterpret_cast<Iterator *>(self);
  PyTypeObject *type = Py_TYPE(self);
  releaseRef(reinterpret_cast<View *>(iterator->table)->state, iterator->keyRef);
  Py_XDECREF(iterator->table);
  type->tp_free(self);
#if PY_VERSION_HEX >= 0x03080000
  Py_DECREF(type);
#endif
}


static PyObject *iterate(PyObject *self, int kind)
{
  Iterator *iterator = PyObject_New(Iterator, IteratorType);
  if (iterator == nullptr)
    return nullptr;
  Py_INCREF(self);
  iterator->table = self;
  iterator->keyRef = LUA_NOREF;
  iterator->kind = kind;
  iterator->done = false;
  return reinterpret_cast<PyObject *>(iterator);
}


static PyObject *tableIterate(PyObject *self)
{
  return iterate(self, KEYS);
}


static PyObject *tableKeys(PyObject *self, PyObject *)
{
  return iterate(self, KEYS);
}


static PyObject *tableValues(PyObject *self, PyObject *)
{
  return iterate(self, VALUES);
}


static PyObject *tableItems(PyObject *self, PyObject *)
{
  return iterate(self, ITEMS);
}


/* --- the types -------------------------------------------------------- */

static PyMethodDef tableMethods[] = {
  {"keys", tableKeys, METH_NOARGS, "keys(): an iterator over the table's keys, in next() order"},
  {"values", tableValues, METH_NOARGS, "values(): an iterator over its values"},
  {"items", tableItems, METH_NOARGS, "items(): an iterator over its (key, value) pairs"},
  {"rawget", tableRawGet, METH_O, "rawget(key): t[key] with no metamethod"},
  {"rawset", tableRawSet, METH_VARARGS, "rawset(key, value): t[key] = value with no metamethod"},
  {nullptr, nullptr, 0, nullptr}
};

/* t.speed where speed is no attribute: the message says that a field is
** read as an item. The error stays the one Python made, with its name and
** object. */
static PyObject *tableGetAttribute(PyObject *self, PyObject *name)
{
  PyObject *found = PyObject_GenericGetAttr(self, name);
  if (found != nullptr || !PyUnicode_Check(name) || PyUnicode_GetLength(name) == 0 ||
      PyUnicode_READ_CHAR(name, 0) == '_' || !PyErr_ExceptionMatches(PyExc_AttributeError))
    return found;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject *message = PyUnicode_FromFormat("'%.100s' object has no attribute '%U': a Lua table's fields "
                                           "are items: t[%R]", Py_TYPE(self)->tp_name, name, name);
  PyObject *args = message != nullptr ? PyTuple_Pack(1, message) : nullptr;
  if (args == nullptr || PyObject_SetAttrString(value, "args", args) != 0)
    PyErr_Clear();
  Py_XDECREF(args);
  Py_XDECREF(message);
  PyErr_Restore(type, value, traceback);
  return nullptr;
}


static PyObject *tableRepr(PyObject *self)
{
  return viewRepr(self, "table");
}

static PyType_Slot tableSlots[] = {
  {Py_tp_repr, reinterpret_cast<void *>(tableRepr)},
  {Py_tp_str, reinterpret_cast<void *>(viewStr)},
  {Py_tp_getattro, reinterpret_cast<void *>(tableGetAttribute)},
  {Py_tp_iter, reinterpret_cast<void *>(tableIterate)},
  {Py_tp_methods, tableMethods},
  {Py_mp_subscript, reinterpret_cast<void *>(tableGet)},
  {Py_mp_ass_subscript, reinterpret_cast<void *>(tableSet)},
  {Py_mp_length, reinterpret_cast<void *>(tableLength)},
  {Py_sq_contains, reinterpret_cast<void *>(tableContains)},
  {Py_nb_bool, reinterpret_cast<void *>(tableTrue)},
  {Py_tp_doc, const_cast<char *>("A live view of a Lua table.")},
  {0, nullptr}
};

PyType_Spec TableSpec = {"keshel.Table", sizeof(View), 0, Py_TPFLAGS_DEFAULT, tableSlots};

static PyType_Slot iteratorSlots[] = {
  {Py_tp_dealloc, reinterpret_cast<void *>(iteratorDealloc)},
  {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
  {Py_tp_iternext, reinterpret_cast<void *>(iteratorNext)},
  {0, nullptr}
};

PyType_Spec IteratorSpec = {"keshel.TableIterator", sizeof(Iterator), 0, Py_TPFLAGS_DEFAULT, iteratorSlots};

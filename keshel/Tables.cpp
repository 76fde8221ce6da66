/*
** Lua tables in Python: keshel.Table, a live view. t[k] and t[k] = v are
** Lua's own indexing (metamethods honoured; rawget and rawset beside
** them), len(t) is #t (which honours __len from 5.2), iteration follows
** next(). keshel.copy makes a whole copy: a list for a sequence 1..n, a
** dict for any other table.
*/

#include <cstdint>
#include <cstring>

#include "Bridge.h"


static int readIndex(lua_State *L, Task *task)
{
  const IndexInput &in = task->in.index;
  lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(in.table));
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
  lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(in.table));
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


/* A read that needs no protected call takes a key that needs no Lua
** allocation, and finds it, or finds it missing from a table with no
** metatable that could answer for it. */
static PyObject *get(PyObject *self, PyObject *key, bool raw)
{
  int top;
  lua_State *L = enter(&top);
  if (L == nullptr)
    return nullptr;
  /* Unprotected: a raw read and a metatable's lookup neither allocate nor
  ** call a metamethod, and the key was there to push. */
  lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(self));
  if (pushQuick(L, key)) {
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
  int top;
  lua_State *L = enter(&top);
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
  lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(task->in.table));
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
  lua_State *L = enter(&top);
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
  lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(iterator->table));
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
    releaseRef(iterator->keyRef);
    iterator->keyRef = LUA_NOREF;
  }
  return result;
}


static void iteratorDealloc(PyObject *self)
{
  Iterator *iterator = reinterpret_cast<Iterator *>(self);
  PyTypeObject *type = Py_TYPE(self);
  releaseRef(iterator->keyRef);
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


/* --- whole copies ----------------------------------------------------- */

/* Where a copy of a table lives while the copy is under way: in a
** recursive copy the memo (a dict of the copies made so far, by the
** table's address) holds it; in a copy of one table, the task's result. */
static bool keep(Task *task, PyObject *address, PyObject *copy)
{
  if (copy == nullptr)
    return false;
  if (address == nullptr) {
    Py_XSETREF(task->owned.result, copy);
    return true;
  }
  bool kept = PyDict_SetItem(task->owned.memo, address, copy) == 0;
  Py_DECREF(copy);
  return kept;
}


/* A key of a recursive copy: a string key's str, made once a copy for
** each Lua string, which its address and then its bytes tell. */
static PyObject *keyToPython(lua_State *L, int index, Task *task)
{
  if (!task->in.copy.recursive || lua_type(L, index) != LUA_TSTRING) {
    PyObject *key = nullptr;
    return toPython(L, index, &key) ? key : nullptr;
  }
  CopyKey *keys = task->owned.keys;
  if (keys == nullptr) {
    keys = task->owned.keys = static_cast<CopyKey *>(PyMem_Calloc(COPY_KEYS, sizeof(CopyKey)));
    if (keys == nullptr) {
      PyErr_NoMemory();
      return nullptr;
    }
  }
  size_t size;
  const char *text = lua_tolstring(L, index, &size);
  CopyKey &entry = keys[(reinterpret_cast<uintptr_t>(text) >> 4) & (COPY_KEYS - 1)];
  if (entry.text == text && entry.size == size && std::memcmp(entry.bytes, text, size) == 0) {
    Py_INCREF(entry.key);
    return entry.key;
  }
  PyObject *key = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), "surrogateescape");
  if (key == nullptr)
    return nullptr;
  Py_ssize_t length;
  const char *bytes = PyUnicode_AsUTF8AndSize(key, &length);
  if (bytes == nullptr || static_cast<size_t>(length) != size) {
    PyErr_Clear();  /* surrogates: not kept */
    return key;
  }
  Py_INCREF(key);
  Py_XSETREF(entry.key, key);
  entry.text = text;
  entry.size = size;
  entry.bytes = bytes;
  return key;
}


static PyObject *copyAt(lua_State *L, int index, Task *task);

/* The copy of a table met for the first time. */
static PyObject *copyFresh(lua_State *L, int index, Task *task, PyObject *address)
{
  CopyInput &in = task->in.copy;
  TaskOwned &owned = task->owned;
  bool recursive = in.recursive;

  /* Most sequences come out of next() as 1, 2, ... #t: copy them in
  ** one pass, and look closer at a table only when one does not. */
  size_t length = lua_rawlen(L, index);
  if (length > 0 && !in.slow) {
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(length));
    if (!keep(task, address, list))
      return nullptr;
    Py_ssize_t copies = recursive ? PyDict_Size(owned.memo) : 0;
    PyObject **items = PySequence_Fast_ITEMS(list);
    size_t done = 0;
    bool inOrder = true;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
      if (done == length || lua_type(L, -2) != LUA_TNUMBER ||
          lua_tonumber(L, -2) != static_cast<lua_Number>(done + 1)) {
        lua_pop(L, 2);
        inOrder = false;
        break;
      }
      int type = lua_type(L, -1);
      if (isSimple(type))
        items[done] = simpleToPython(L, -1, type);
      else if (recursive && type == LUA_TTABLE) {
        items[done] = copyAt(L, lua_gettop(L), task);
        Py_XINCREF(items[done]);
      }
      else
        toPython(L, -1, &items[done]);
      if (items[done] == nullptr)
        return nullptr;
      done++;
      lua_pop(L, 1);
    }
    if (inOrder && done == length)
      return list;
    /* Copies made meanwhile may hold the list: start over, the slow way. */
    if (recursive && PyDict_Size(owned.memo) != copies) {
      in.again = true;
      return nullptr;
    }
    if (recursive && PyDict_DelItem(owned.memo, address) != 0)
      return nullptr;
  }

  /* Its length 0, a table is a sequence only when it is empty: one pass
  ** makes its dict. Otherwise a sequence has every key an integer from 1
  ** up, as many as there are keys. */
  size_t count = 0;
  bool sequence = length > 0;
  if (length == 0) {
    lua_pushnil(L);
    sequence = lua_next(L, index) == 0;
    if (!sequence)
      lua_pop(L, 2);
  }
  else {
    lua_Number highest = 0;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
      count++;
      if (sequence) {
        lua_Number key = lua_type(L, -2) == LUA_TNUMBER ? lua_tonumber(L, -2) : 0;
        if (key >= 1 && key <= 9007199254740992.0 && key == static_cast<lua_Number>(static_cast<long long>(key)))
          highest = key > highest ? key : highest;
        else
          sequence = false;
      }
      lua_pop(L, 1);
    }
    sequence = sequence && highest == static_cast<lua_Number>(count);
  }

  PyObject *copy = sequence ? PyList_New(static_cast<Py_ssize_t>(count)) : PyDict_New();
  if (!keep(task, address, copy))
    return nullptr;

  if (sequence) {
    PyObject **items = PySequence_Fast_ITEMS(copy);
    for (size_t i = 0; i < count; i++) {
      lua_rawgeti(L, index, static_cast<int>(i + 1));
      if (recursive && lua_type(L, -1) == LUA_TTABLE) {
        PyObject *inner = copyAt(L, lua_gettop(L), task);
        if (inner == nullptr)
          return nullptr;
        Py_INCREF(inner);
        items[i] = inner;
      }
      else if (!toPython(L, -1, &items[i]))
        return nullptr;
      lua_pop(L, 1);
    }
    return copy;
  }

  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    /* the value first: copying it uses the pending slots itself */
    PyObject *value;
    if (recursive && lua_type(L, -1) == LUA_TTABLE)
      value = copyAt(L, lua_gettop(L), task);
    else
      value = toPython(L, -1, &owned.pendingValue) ? owned.pendingValue : nullptr;
    if (value == nullptr || (owned.pendingKey = keyToPython(L, -2, task)) == nullptr)
      return nullptr;
    Py_ssize_t before = PyDict_Size(copy);
    if (PyDict_SetItem(copy, owned.pendingKey, value) != 0)
      return nullptr;
    if (PyDict_Size(copy) == before) {
      PyErr_Format(PyExc_ValueError, "the Lua table has two keys that are one key in Python: %R",
                   owned.pendingKey);
      return nullptr;
    }
    Py_CLEAR(owned.pendingKey);
    Py_CLEAR(owned.pendingValue);
    lua_pop(L, 1);
  }
  return copy;
}


/* The copy of the table at index, kept as keep says; a borrowed reference. */
static PyObject *copyAt(lua_State *L, int index, Task *task)
{
  checkStack(L, 3 + CROSSING_SLOTS, "tables nested too deep to copy");
  CopyInput &in = task->in.copy;
  TaskOwned &owned = task->owned;
  bool recursive = in.recursive;
  PyObject *address = nullptr;
  if (recursive) {
    address = PyLong_FromVoidPtr(const_cast<void *>(lua_topointer(L, index)));
    if (address == nullptr)
      return nullptr;
    PyObject *copy = PyDict_GetItem(owned.memo, address);
    if (copy != nullptr) {
      Py_DECREF(address);
      return copy;
    }
  }
  PyObject *copy = copyFresh(L, index, task, address);
  Py_XDECREF(address);
  return copy;
}


static int copyTask(lua_State *L, Task *task)
{
  CopyInput &in = task->in.copy;
  TaskOwned &owned = task->owned;
  lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(in.table));
  PyObject *copy = nullptr;
  do {
    if (in.again) {
      assert(!in.slow && in.recursive);
      in.slow = true;
      in.again = false;
      Py_CLEAR(owned.pendingKey);
      Py_CLEAR(owned.pendingValue);
      lua_settop(L, 1);
    }
    if (in.recursive) {
      Py_XSETREF(owned.memo, PyDict_New());
      if (owned.memo == nullptr)
        break;
    }
    copy = copyAt(L, 1, task);
  } while (copy == nullptr && in.again);
  if (copy != nullptr && owned.result != copy) {
    Py_INCREF(copy);
    Py_XSETREF(owned.result, copy);
  }
  task->failed = copy == nullptr;
  return 0;
}


/* The table at index as a list (a sequence 1..#t whose keys next()
** gives in order) or a dict (a table of length 0), with no protected
** call; or null with *slow set, and no Python error, where the copy
** needs the slow path. Its values take no Lua allocation; and once the
** walk has begun nothing runs Python code (no object made is one that
** Python's collector tracks, no key is a Python object that hashes or
** compares itself), so the table stays as it is and lua_next, given
** the keys it gave, can fail neither way. */
static PyObject *quickCopy(lua_State *L, int index, bool *slow)
{
  size_t length = lua_rawlen(L, index);
  PyObject *copy = length > 0 ? PyList_New(static_cast<Py_ssize_t>(length)) : PyDict_New();
  if (copy == nullptr)
    return nullptr;
  bool copied = true;
  size_t done = 0;
  lua_pushnil(L);
  while (copied && lua_next(L, index) != 0) {
    int type = lua_type(L, -2);
    if (length > 0) {
      copied = done < length && type == LUA_TNUMBER && lua_tonumber(L, -2) == static_cast<lua_Number>(done + 1);
      *slow = !copied;
      PyObject *item = copied ? quickToPython(L, -1, slow) : nullptr;
      if ((copied = item != nullptr))
        PySequence_Fast_ITEMS(copy)[done++] = item;
    }
    else {
      copied = isSimple(type) || type == LUA_TTABLE;
      *slow = !copied;
      PyObject *key = copied ? quickToPython(L, -2, slow) : nullptr;
      PyObject *value = key != nullptr ? quickToPython(L, -1, slow) : nullptr;
      Py_ssize_t before = PyDict_Size(copy);
      copied = value != nullptr && PyDict_SetItem(copy, key, value) == 0;
      if (copied && PyDict_Size(copy) == before) {
        PyErr_Format(PyExc_ValueError, "the Lua table has two keys that are one key in Python: %R", key);
        copied = false;
      }
      Py_XDECREF(key);
      Py_XDECREF(value);
    }
    lua_pop(L, 1);
  }
  if (copied && length > 0 && done != length)
    copied = !(*slow = true);
  if (copied && length == 0 && PyDict_Size(copy) == 0)
    Py_SETREF(copy, PyList_New(0));  /* an empty table: no walk is under way */
  if (copied)
    return copy;
  Py_DECREF(copy);
  return nullptr;
}


PyObject *copyTable(PyObject *table, bool recursive)
{
  if (!recursive) {
    int top;
    lua_State *L = enter(&top);
    if (L == nullptr)
      return nullptr;
    lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(table));
    bool slow = false;
    PyObject *copy = quickCopy(L, top + 1, &slow);
    lua_settop(L, top);
    if (!slow)
      return copy;
  }
  Task task = {};
  task.run = copyTask;
  task.in.copy = {table, recursive, false, false};
  return cross(&task);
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

static PyObject *tableRepr(PyObject *self)
{
  return viewRepr(self, "table");
}

static PyType_Slot tableSlots[] = {
  {Py_tp_repr, reinterpret_cast<void *>(tableRepr)},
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

PyType_Spec TableLayout = {"keshel.Table", sizeof(View), 0, Py_TPFLAGS_DEFAULT, tableSlots};

static PyType_Slot iteratorSlots[] = {
  {Py_tp_dealloc, reinterpret_cast<void *>(iteratorDealloc)},
  {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
  {Py_tp_iternext, reinterpret_cast<void *>(iteratorNext)},
  {0, nullptr}
};

PyType_Spec IteratorLayout = {"keshel.TableIterator", sizeof(Iterator), 0, Py_TPFLAGS_DEFAULT, iteratorSlots};

/*
** Whole copies of Lua tables, keshel.copy: a list for a sequence 1..n, a
** dict for any other table; recursive, each table met copied once.
*/

#include <cstdint>
#include <cstring>

#include "Copies.h"
#include "Functions.h"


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

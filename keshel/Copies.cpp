/*
** Whole copies of Lua tables, keshel.copy: a list for a sequence 1..n, a
** dict for any other table; recursive, each table met copied once.
*/

#include <cstdint>
#include <cstring>

#include "Copies.h"
#include "Functions.h"


/* --- what a recursive copy made, by Lua address ------------------------ */

#define STRINGS_KEPT 65536  /* strs kept at most, */
#define STRING_BYTES 64     /* each of a string no longer than this */

/* The slot of address in map, or the free slot where it goes; null while
** the map has no room. */
static CopySlot *slotOf(CopyMap *map, const void *address)
{
  if (map->room == 0)
    return nullptr;
  uint64_t hash = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
  hash = (hash ^ (hash >> 33)) * UINT64_C(0xff51afd7ed558ccd);
  for (size_t i = static_cast<size_t>(hash ^ (hash >> 33)) & (map->room - 1);; i = (i + 1) & (map->room - 1)) {
    if (map->slots[i].address == address || map->slots[i].address == nullptr)
      return &map->slots[i];
  }
}


/* Grows the map to room for at least count entries; false with a
** MemoryError. */
static bool reserve(CopyMap *map, size_t count)
{
  if (2 * count <= map->room)
    return true;
  size_t room = map->room > 0 ? map->room : 64;
  while (room < 2 * count)
    room *= 2;
  CopySlot *slots = static_cast<CopySlot *>(PyMem_Calloc(room, sizeof(CopySlot)));
  if (slots == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  CopyMap grown = {slots, room, map->count};
  for (size_t i = 0; i < map->room; i++) {
    if (map->slots[i].address != nullptr)
      *slotOf(&grown, map->slots[i].address) = map->slots[i];
  }
  PyMem_Free(map->slots);
  *map = grown;
  return true;
}


/* slotOf, once the map has room for one more; null with a MemoryError. */
static CopySlot *roomFor(CopyMap *map, const void *address)
{
  return reserve(map, map->count + 1) ? slotOf(map, address) : nullptr;
}


/* Where a copy of a table lives while the copy is under way: in a
** recursive copy the map of tables copied holds it, by the table's
** address; in a copy of one table, the task's result. */
static bool keep(Task *task, const void *address, PyObject *copy)
{
  if (copy == nullptr)
    return false;
  if (address == nullptr) {
    Py_XSETREF(task->owned.result, copy);
    return true;
  }
  CopyMap &tables = task->owned.tables;
  CopySlot *slot = roomFor(&tables, address);
  if (slot == nullptr) {
    Py_DECREF(copy);
    return false;
  }
  assert(slot->address == nullptr);
  *slot = {address, copy, 0, nullptr};
  tables.count++;
  return true;
}


/* The table at address was the last one kept: it goes again, as if never
** kept. No slot after it lies on another's way. */
static void unkeep(Task *task, const void *address)
{
  CopySlot *slot = slotOf(&task->owned.tables, address);
  assert(slot != nullptr && slot->address == address);
  Py_CLEAR(slot->made);
  slot->address = nullptr;
  task->owned.tables.count--;
}


/* Stack: the string at index, left there. Its str, new: in a recursive
** copy made once for each Lua string, which its address and then its
** bytes tell, so that a key met in every record is one str. */
static PyObject *stringToPython(lua_State *L, int index, Task *task)
{
  size_t size;
  const char *text = lua_tolstring(L, index, &size);
  CopyMap &strings = task->owned.strings;
  CopySlot *slot = task->in.copy.recursive ? slotOf(&strings, text) : nullptr;
  if (slot != nullptr && slot->address == text && slot->size == size && std::memcmp(slot->bytes, text, size) == 0) {
    Py_INCREF(slot->made);
    return slot->made;
  }
  PyObject *str = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), "surrogateescape");
  if (str == nullptr || !task->in.copy.recursive || size > STRING_BYTES || strings.count == STRINGS_KEPT)
    return str;
  Py_ssize_t length;
  const char *bytes = PyUnicode_AsUTF8AndSize(str, &length);
  if (bytes == nullptr || static_cast<size_t>(length) != size || (slot = roomFor(&strings, text)) == nullptr) {
    PyErr_Clear();  /* surrogates, or no room: not kept */
    return str;
  }
  if (slot->address == nullptr)
    strings.count++;
  Py_INCREF(str);
  Py_XSETREF(slot->made, str);
  *slot = {text, slot->made, size, bytes};
  return str;
}


/* Stack: the value at index, not a table to copy, left there; its type
** is lua_type's. The new reference goes to *slot (null before) ahead of
** any Lua allocation; false with a Python error. */
static bool valueToPython(lua_State *L, int index, int type, Task *task, PyObject **slot)
{
  assert(*slot == nullptr);
  if (type == LUA_TSTRING)
    *slot = stringToPython(L, index, task);
  else if (isSimple(type))
    *slot = simpleToPython(L, index, type);
  else
    return toPython(L, index, slot);
  return *slot != nullptr;
}


static PyObject *copyAt(lua_State *L, int index, Task *task);

/* The copy of a table met for the first time. */
static PyObject *copyFresh(lua_State *L, int index, Task *task, const void *address)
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
    size_t copies = owned.tables.count;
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
      if (recursive && type == LUA_TTABLE) {
        items[done] = copyAt(L, lua_gettop(L), task);
        Py_XINCREF(items[done]);
        if (items[done] == nullptr)
          return nullptr;
      }
      else if (!valueToPython(L, -1, type, task, &items[done]))
        return nullptr;
      done++;
      lua_pop(L, 1);
    }
    if (inOrder && done == length)
      return list;
    /* Copies made meanwhile may hold the list: start over, the slow way. */
    if (recursive && owned.tables.count != copies) {
      in.again = true;
      return nullptr;
    }
    if (recursive)
      unkeep(task, address);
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
      int type = lua_type(L, -1);
      if (recursive && type == LUA_TTABLE) {
        PyObject *inner = copyAt(L, lua_gettop(L), task);
        if (inner == nullptr)
          return nullptr;
        Py_INCREF(inner);
        items[i] = inner;
      }
      else if (!valueToPython(L, -1, type, task, &items[i]))
        return nullptr;
      lua_pop(L, 1);
    }
    return copy;
  }

  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    /* the value first: copying it uses the pending slots itself */
    PyObject *value;
    int type = lua_type(L, -1);
    if (recursive && type == LUA_TTABLE)
      value = copyAt(L, lua_gettop(L), task);
    else
      value = valueToPython(L, -1, type, task, &owned.pendingValue) ? owned.pendingValue : nullptr;
    if (value == nullptr || !valueToPython(L, -2, lua_type(L, -2), task, &owned.pendingKey))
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
  const void *address = nullptr;
  if (recursive) {
    address = lua_topointer(L, index);
    CopySlot *slot = slotOf(&owned.tables, address);
    if (slot != nullptr && slot->address != nullptr)
      return slot->made;
  }
  return copyFresh(L, index, task, address);
}


static int copyTask(lua_State *L, Task *task)
{
  CopyInput &in = task->in.copy;
  TaskOwned &owned = task->owned;
  if (!pushView(L, in.table)) {
    task->failed = true;
    return 0;
  }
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
    /* a sequence of records most often: room for each, ahead */
    clearCopyMap(&owned.tables);
    if (in.recursive && !reserve(&owned.tables, lua_rawlen(L, 1) + 1))
      break;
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
    lua_State *L = enterWith(table, &top);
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

/*
** Lua strings for Python keys. The first t["x"] makes the Lua string "x"
** under a protected call; the cache holds it in the registry, so that
** every later t["x"] pushes it with no Lua allocation and needs no
** protected call. The cache is bounded, direct-mapped by the str's hash,
** and emptied when the state closes.
*/

#include "Bridge.h"


#define KEY_ENTRIES 512   /* a power of two */
#define KEY_BYTES 128     /* a longer key is not kept */

struct CachedKey {
  PyObject *key;  /* an exact str, owned; null for an empty entry */
  int ref;        /* registry: its Lua string */
};

static CachedKey keys[KEY_ENTRIES];


static CachedKey *entryOf(PyObject *key)
{
  return &keys[static_cast<size_t>(PyObject_Hash(key)) & (KEY_ENTRIES - 1)];
}


bool pushCachedKey(lua_State *L, PyObject *key)
{
  if (!PyUnicode_CheckExact(key))
    return false;
  CachedKey *entry = entryOf(key);
  if (entry->key != key && (entry->key == nullptr || PyUnicode_Compare(entry->key, key) != 0))
    return false;
  /* Unprotected: reading the registry allocates nothing. */
  lua_rawgeti(L, LUA_REGISTRYINDEX, entry->ref);
  return true;
}


bool pushKey(lua_State *L, PyObject *key, Task *task)
{
  if (pushCachedKey(L, key))
    return true;
  if (!pushPython(L, key, task))
    return false;
  if (!PyUnicode_CheckExact(key) || lua_rawlen(L, -1) > KEY_BYTES)
    return true;
  lua_pushvalue(L, -1);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  CachedKey *entry = entryOf(key);
  if (entry->key != nullptr) {
    luaL_unref(L, LUA_REGISTRYINDEX, entry->ref);
    Py_DECREF(entry->key);  /* an exact str: its release runs no Python code */
  }
  Py_INCREF(key);
  entry->key = key;
  entry->ref = ref;
  return true;
}


void forgetKeys(bool release)
{
  for (CachedKey &entry : keys) {
    if (release)
      Py_XDECREF(entry.key);
    entry.key = nullptr;
  }
}

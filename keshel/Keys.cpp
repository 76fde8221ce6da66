/*
** Lua strings for Python keys. The first t["x"] makes the Lua string "x"
** under a protected call; the cache holds it in the registry, so that
** every later t["x"] pushes it with no Lua allocation and needs no
** protected call. The cache is bounded, in sets of two entries chosen by
** the str's hash, so that two keys of one set (which the process's random
** str hashes make now and then) do not put each other out at every use;
** a new key takes the set's first entry, moving its key to the second.
** It is emptied when the state closes. Values.cpp's pushKey fills it.
*/

#include "Keys.h"

#include <cstdlib>


#define KEY_ENTRIES 512   /* a power of two */
#define KEY_WAYS 2        /* entries a set */
#define KEY_BYTES 128     /* a longer key is not kept */

struct CachedKey {
  PyObject *key;  /* an exact str, owned; null for an empty entry */
  int ref;        /* registry: its Lua string */
};

/* The calling state's cache, made at its first key; null where it can
** not be. */
static CachedKey *keysOf(State *state)
{
  if (state->keys == nullptr)
    state->keys = static_cast<CachedKey *>(std::calloc(KEY_ENTRIES, sizeof(CachedKey)));
  return state->keys;
}


/* key: an exact str, whose hash is kept in it once made. */
static CachedKey *setOf(CachedKey *keys, PyObject *key)
{
  Py_hash_t hash = reinterpret_cast<PyASCIIObject *>(key)->hash;
  if (hash == -1)
    hash = PyObject_Hash(key);
  return &keys[static_cast<size_t>(hash) & (KEY_ENTRIES - KEY_WAYS)];
}


static CachedKey *entryOf(PyObject *key)
{
  CachedKey *keys = callState->keys;
  if (keys == nullptr)
    return nullptr;
  CachedKey *set = setOf(keys, key);
  for (int way = 0; way < KEY_WAYS; way++) {
    CachedKey *entry = &set[way];
    if (entry->key == key || (entry->key != nullptr && PyUnicode_Compare(entry->key, key) == 0))
      return entry;
  }
  return nullptr;
}


bool pushCachedKey(lua_State *L, PyObject *key)
{
  if (!PyUnicode_CheckExact(key))
    return false;
  CachedKey *entry = entryOf(key);
  if (entry == nullptr)
    return false;
  /* Unprotected: reading the registry allocates nothing. */
  lua_rawgeti(L, LUA_REGISTRYINDEX, entry->ref);
  return true;
}


void keepKey(lua_State *L, PyObject *key)
{
  CachedKey *keys;
  if (!PyUnicode_CheckExact(key) || lua_rawlen(L, -1) > KEY_BYTES || (keys = keysOf(callState)) == nullptr)
    return;
  lua_pushvalue(L, -1);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  CachedKey *set = setOf(keys, key);
  CachedKey *last = &set[KEY_WAYS - 1];
  if (last->key != nullptr) {
    luaL_unref(L, LUA_REGISTRYINDEX, last->ref);
    Py_DECREF(last->key);  /* an exact str: its release runs no Python code */
  }
  for (CachedKey *entry = last; entry != set; entry--)
    *entry = entry[-1];
  Py_INCREF(key);
  set->key = key;
  set->ref = ref;
}


void forgetKeys(State *state, bool release)
{
  for (int i = 0; state->keys != nullptr && i < KEY_ENTRIES; i++)
    if (release)
      Py_XDECREF(state->keys[i].key);
  std::free(state->keys);
  state->keys = nullptr;
}

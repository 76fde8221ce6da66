/*
** What reading and writing numbers in bulk share (Arrays.cpp, Stores.cpp):
** the C number types, and the walk over a table's items or records.
*/
#ifndef KESHEL_BULK_H
#define KESHEL_BULK_H

#include "Values.h"


/* --- the C number types ----------------------------------------------- */

struct Element {
  const char *names[3];  /* C's (or <stdint.h>'s), numpy's, struct's format */
  char format;
  Py_ssize_t size;
};

enum { FLOAT64, FLOAT32, INT8, UINT8, INT16, UINT16, INT32, UINT32, INT64, UINT64, BOOL, KINDS };

extern const Element ELEMENTS[KINDS];

/* A buffer's format: one native number, maybe with '@', '=' or '<' (on a
** little-endian machine) before it. The kind, or -1. */
int kindOfFormat(const char *format);
/* type borrowed, a name of a C number type (C's, numpy's or struct's) or
** an object that names one: the kind, or -1 with a TypeError. */
int kindOfType(PyObject *type);


/* --- the walk --------------------------------------------------------- */

/* Values left on the Lua stack between two resets of it, per item: a loop
** resets it once a chunk, and prints what a nested Main left pending. */
#define CHUNK 32

inline void nextChunk(lua_State *L, int base)
{
  lua_settop(L, base);
  if (PyErr_Occurred())
    printError();
}


/* The table's item i + 1 on top: Lua's t[k], raw when t has no metatable. */
inline void pushItem(lua_State *L, bool raw, Py_ssize_t i)
{
  if (raw)
    lua_rawgeti(L, 1, static_cast<int>(i + 1));
  else {
    lua_pushinteger(L, static_cast<lua_Integer>(i + 1));
    lua_gettable(L, 1);
  }
}


/* Whether the value on top can be indexed as a record; nil is a missing
** one. A table is indexed by Lua itself, metamethods and all. */
inline bool isRecord(lua_State *L, int type)
{
  if (type == LUA_TTABLE || type == LUA_TNIL)
    return true;
  if (!lua_getmetatable(L, -1))
    return false;
  lua_pop(L, 1);
  return true;
}

/* Sets the TypeError of t[i], of Lua type type, that is no record; call names the function. */
void notARecord(lua_State *L, const char *call, Py_ssize_t i, int type);
/* table, a view, and the width fields (or none) borrowed. Stack: pushes
** the table, then each field's key; inside a protected call. 0 with
** task->failed set where a key cannot be pushed, else 1. */
int pushTableAndFields(lua_State *L, Task *task, PyObject *table, PyObject *const *fields, Py_ssize_t width);
/* Stack: the table at index, left there; inside a protected call. Its
** length as Lua's #t reads it (__len honoured from 5.2), as len() of its
** view does, at most what Lua's integer indices reach; or -1 with a
** ValueError naming call, for a negative one. */
Py_ssize_t bulkLength(lua_State *L, int index, const char *call);

#endif

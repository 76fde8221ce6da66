/*
** Python objects held by Lua: each in a full userdata, its box, of the
** metatable at boxMetaRef, which owns a reference to it.
*/
#ifndef KESHEL_BOXES_H
#define KESHEL_BOXES_H

#include "Crossing.h"

/* The value at index is of type, with the metatable that the registry holds at ref. */
bool hasMetatable(lua_State *L, int index, int type, int ref);

/* Pushes a new box holding object; inside a protected call. */
void pushBox(lua_State *L, PyObject *object);
PyObject *boxed(lua_State *L, int index);  /* borrowed, or null when not a box */
/* The slot of the box of state's at index, or a Lua error. */
PyObject **checkBox(lua_State *L, int index, const State *state);
/* Keeps the object of the box at index, collected, until the box is freed. */
void linger(lua_State *L, int index);

#endif

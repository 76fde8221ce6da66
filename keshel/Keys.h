/*
** The keys' cache: Lua strings kept for str keys, so that a key met
** before is pushed with no Lua allocation.
*/
#ifndef KESHEL_KEYS_H
#define KESHEL_KEYS_H

#include "State.h"

/* Pushes the Lua string kept for a str key, with no Lua allocation;
** false, pushing nothing, when there is none. */
bool pushCachedKey(lua_State *L, PyObject *key);
/* Keeps the Lua string on top for key, where it is an exact str and
** short enough; inside a protected call. The string stays on top. */
void keepKey(lua_State *L, PyObject *key);
/* The state closed: the keys are let go of, released where Python runs. */
void forgetKeys(State *state, bool release);

#endif

/*
** Lua errors on their way to Python: the message handler of every traced
** protected call wraps the error value with Lua's traceback, keeping the
** value whole. Values.cpp's raiseFromLua unwraps it into the exception.
*/
#ifndef KESHEL_ERRORS_H
#define KESHEL_ERRORS_H

#include "Boxes.h"

/* lua_pcall's message handler, at handlerRef. */
int messageHandler(lua_State *L);
/* The value at index is an error wrapped with its traceback: { value, traceback }. */
bool isWrapped(lua_State *L, int index);

#endif

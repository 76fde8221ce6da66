/*
** The Lua traceback of an error raised under a traced protected call,
** taken where the error is raised, before the stack unwinds.
*/

#include "Errors.h"


#define LEVELS_FIRST 12  /* levels shown before the gap in a deep traceback */
#define LEVELS_LAST 10   /* and after it */

static void addTraceback(lua_State *L, luaL_Buffer *b)
{
  lua_Debug ar;
  luaL_addstring(b, "stack traceback:");
  for (int level = 1; lua_getstack(L, level, &ar); level++) {
    if (level == LEVELS_FIRST && lua_getstack(L, level + LEVELS_LAST, &ar)) {
      luaL_addstring(b, "\n\t...");
      while (lua_getstack(L, level + LEVELS_LAST, &ar))
        level++;
      continue;
    }
    lua_getstack(L, level, &ar);
    lua_getinfo(L, "Snl", &ar);
    lua_pushfstring(L, "\n\t%s:", ar.short_src);
    luaL_addvalue(b);
    if (ar.currentline > 0) {
      lua_pushfstring(L, "%d:", ar.currentline);
      luaL_addvalue(b);
    }
    if (*ar.namewhat != '\0')
      lua_pushfstring(L, " in function '%s'", ar.name);
    else if (*ar.what == 'm')
      lua_pushliteral(L, " in main chunk");
    else if (*ar.what == 'C' || *ar.what == 't')
      lua_pushliteral(L, " ?");
    else
      lua_pushfstring(L, " in function <%s:%d>", ar.short_src, ar.linedefined);
    luaL_addvalue(b);
  }
}


/* Keeps the error value whole: wraps it with the traceback in a table
** of the marker's metatable. A Python exception on its way back
** to Python needs no Lua traceback: it carries its own. */
bool isWrapped(lua_State *L, int index)
{
  return hasMetatable(L, index, LUA_TTABLE, callState->markerRef);
}


int messageHandler(lua_State *L)
{
  PyObject *original = boxed(L, 1);
  if ((original != nullptr && PyExceptionInstance_Check(original)) || isWrapped(L, 1))
    return 1;  /* wrapped already where it was first raised (loading a chunk, say) */
  lua_createtable(L, 2, 0);
  lua_pushvalue(L, 1);
  lua_rawseti(L, -2, 1);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  addTraceback(L, &b);
  luaL_pushresult(&b);
  lua_rawseti(L, -2, 2);
  lua_rawgeti(L, LUA_REGISTRYINDEX, callState->markerRef);
  lua_setmetatable(L, -2);
  return 1;
}

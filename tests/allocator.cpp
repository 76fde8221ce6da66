/*
** allocator: a Lua library that wraps its state's allocator, for the cases
** of a memory error: the state's own allocator does the work, and fails
** the requests for more memory once a given number of them has been made.
**   allocator.fail(n)    from now, lets n more requests for memory through
**                        and fails every one after them; nil lets all through
**   allocator.count()    the requests for memory seen since the library loaded
**   allocator.failed()   how many of them failed
** Requests that free or shrink a block always go through.
*/

#include "LuaVersions.h"

#if defined(_WIN32)
#define ALLOCATOR_API __declspec(dllexport)
#else
#define ALLOCATOR_API __attribute__((visibility("default")))
#endif


static lua_Alloc original = nullptr;
static void *originalData = nullptr;
static double requests = 0, failures = 0;
static double allowed = -1;  /* requests still let through; negative: all */


static void *wrapped(void *ud, void *block, size_t oldSize, size_t newSize)
{
  if (newSize > oldSize || (block == nullptr && newSize > 0)) {
    requests++;
    if (allowed == 0) {
      failures++;
      return nullptr;
    }
    if (allowed > 0)
      allowed--;
  }
  return original(ud, block, oldSize, newSize);
}


/* Puts the state's own allocator back: run when the state closes, before
** the library that holds wrapped may be unloaded. */
static int restore(lua_State *L)
{
  lua_setallocf(L, original, originalData);
  return 0;
}


static int fail(lua_State *L)
{
  allowed = lua_isnoneornil(L, 1) ? -1 : luaL_checknumber(L, 1);
  return 0;
}


static int count(lua_State *L)
{
  lua_pushnumber(L, requests);
  return 1;
}


static int failed(lua_State *L)
{
  lua_pushnumber(L, failures);
  return 1;
}


static const luaL_Reg FUNCTIONS[] = {
  {"fail", fail},
  {"count", count},
  {"failed", failed},
  {nullptr, nullptr}
};


extern "C" ALLOCATOR_API int luaopen_allocator(lua_State *L)
{
  if (original == nullptr) {
    original = lua_getallocf(L, &originalData);
    lua_setallocf(L, wrapped, originalData);
    lua_newuserdata(L, 1);
    lua_newtable(L);
    lua_pushcfunction(L, restore);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    luaL_ref(L, LUA_REGISTRYINDEX);
  }
  registerModule(L, "allocator", FUNCTIONS);
  return 1;
}

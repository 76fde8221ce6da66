/*
** One source for every Lua the project builds for: 5.1 (which LuaJIT also
** serves), 5.2, 5.3 and 5.4, chosen when the build is configured. The
** sources use the names that 5.2 and later have; this header gives them to
** 5.1, and names the few things each later version dropped or changed.
** Include it in place of <lua.hpp>.
*/
#ifndef VANTOR_LUA_VERSIONS_H
#define VANTOR_LUA_VERSIONS_H

#include <lua.hpp>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <cstring>

#if LUA_VERSION_NUM == 501
#define VANTOR_LUA_NAME "Lua 5.1"
#elif LUA_VERSION_NUM == 502
#define VANTOR_LUA_NAME "Lua 5.2"
#elif LUA_VERSION_NUM == 503
#define VANTOR_LUA_NAME "Lua 5.3"
#elif LUA_VERSION_NUM == 504
#define VANTOR_LUA_NAME "Lua 5.4"
#else
#error "Lua 5.1 to 5.4 only"
#endif

/* From 5.3 a number is an integer or a float, and a value keeps its kind. */
#if LUA_VERSION_NUM >= 503
#define VANTOR_LUA_INTEGERS 1
#endif


/* --- what 5.1 has under other names ------------------------------------ */

#if LUA_VERSION_NUM == 501
#define LUA_OK 0
#define lua_rawlen(L, i) lua_objlen(L, (i))
#define lua_pushglobaltable(L) lua_pushvalue(L, LUA_GLOBALSINDEX)

inline int lua_absindex(lua_State *L, int index)
{
  return index > 0 || index <= LUA_REGISTRYINDEX ? index : lua_gettop(L) + index + 1;
}
#endif


/* --- what 5.2 dropped --------------------------------------------------- */

#if LUA_VERSION_NUM >= 502
/* A light C function and a light userdata: neither allocates. */
#define lua_cpcall(L, f, u) \
  (lua_pushcfunction(L, (f)), lua_pushlightuserdata(L, (u)), lua_pcall(L, 1, 0, 0))
#endif


/* Room for n more values on L, or the Lua error "stack overflow
** (message)". A C function gets 8000 slots in 5.1 and a million from
** 5.2: far more than the C stack holds when each slot is a level of the
** caller's own recursion, so every version keeps to 5.1's. */
#define VANTOR_C_SLOTS 8000

inline void checkStack(lua_State *L, int n, const char *message)
{
#if LUA_VERSION_NUM >= 502
  if (lua_gettop(L) + n > VANTOR_C_SLOTS)
    luaL_error(L, "stack overflow (%s)", message);
#endif
  luaL_checkstack(L, n, message);
}


/* luaL_register(L, name, functions) where it exists (5.1; in 5.2 and 5.3
** only when their compatibility options were on), and elsewhere what it
** does for a plain name: the table package.loaded[name] if it is one, or
** else the global name if that is a table, or else a new table; stored as
** both, the functions set in it, left on the stack. A global name that
** holds something other than a table is an error, as in luaL_register. */
inline void registerModule(lua_State *L, const char *name, const luaL_Reg *functions)
{
#if LUA_VERSION_NUM == 501
  luaL_register(L, name, functions);
#else
  luaL_getsubtable(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, name);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_pushglobaltable(L);
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      lua_newtable(L);
      lua_pushstring(L, name);
      lua_pushvalue(L, -2);
      lua_settable(L, -4);
    }
    else if (!lua_istable(L, -1))
      luaL_error(L, "name conflict for module '%s'", name);
    lua_remove(L, -2);
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, name);
  }
  lua_remove(L, -2);
  luaL_setfuncs(L, functions, 0);
#endif
}


/* --- a build in a host of another Lua ----------------------------------- */

/* The module and the host library (built with VANTOR_LUA_WEAK) reach
** every Lua function through weak references, so that a build loaded by a
** host of another Lua still loads and can say so, where a strong one would
** stop the load at the first function that host lacks. No other call is
** made in such a host. A program that links Lua keeps strong ones: a
** linker drops a library that only weak references need. */
#if defined(VANTOR_LUA_WEAK) && !defined(_WIN32)
#pragma weak lua_absindex
#pragma weak lua_atpanic
#pragma weak lua_call
#pragma weak lua_callk
#pragma weak lua_checkstack
#pragma weak lua_close
#pragma weak lua_compare
#pragma weak lua_concat
#pragma weak lua_copy
#pragma weak lua_cpcall
#pragma weak lua_createtable
#pragma weak lua_equal
#pragma weak lua_error
#pragma weak lua_gc
#pragma weak lua_getfenv
#pragma weak lua_getfield
#pragma weak lua_getglobal
#pragma weak lua_geti
#pragma weak lua_getinfo
#pragma weak lua_getiuservalue
#pragma weak lua_getlocal
#pragma weak lua_getmetatable
#pragma weak lua_getstack
#pragma weak lua_gettable
#pragma weak lua_gettop
#pragma weak lua_getupvalue
#pragma weak lua_getuservalue
#pragma weak lua_insert
#pragma weak lua_iscfunction
#pragma weak lua_isinteger
#pragma weak lua_isnumber
#pragma weak lua_isstring
#pragma weak lua_isuserdata
#pragma weak lua_isyieldable
#pragma weak lua_len
#pragma weak lua_lessthan
#pragma weak lua_newstate
#pragma weak lua_newthread
#pragma weak lua_newuserdata
#pragma weak lua_newuserdatauv
#pragma weak lua_next
#pragma weak lua_objlen
#pragma weak lua_pcall
#pragma weak lua_pcallk
#pragma weak lua_pushboolean
#pragma weak lua_pushcclosure
#pragma weak lua_pushfstring
#pragma weak lua_pushinteger
#pragma weak lua_pushlightuserdata
#pragma weak lua_pushlstring
#pragma weak lua_pushnil
#pragma weak lua_pushnumber
#pragma weak lua_pushstring
#pragma weak lua_pushthread
#pragma weak lua_pushvalue
#pragma weak lua_pushvfstring
#pragma weak lua_rawequal
#pragma weak lua_rawget
#pragma weak lua_rawgeti
#pragma weak lua_rawgetp
#pragma weak lua_rawlen
#pragma weak lua_rawset
#pragma weak lua_rawseti
#pragma weak lua_rawsetp
#pragma weak lua_remove
#pragma weak lua_replace
#pragma weak lua_resume
#pragma weak lua_rotate
#pragma weak lua_setfield
#pragma weak lua_setglobal
#pragma weak lua_sethook
#pragma weak lua_seti
#pragma weak lua_setmetatable
#pragma weak lua_settable
#pragma weak lua_settop
#pragma weak lua_setwarnf
#pragma weak lua_status
#pragma weak lua_toboolean
#pragma weak lua_tocfunction
#pragma weak lua_toclose
#pragma weak lua_tointeger
#pragma weak lua_tointegerx
#pragma weak lua_tolstring
#pragma weak lua_tonumber
#pragma weak lua_tonumberx
#pragma weak lua_topointer
#pragma weak lua_tothread
#pragma weak lua_touserdata
#pragma weak lua_type
#pragma weak lua_typename
#pragma weak lua_upvalueid
#pragma weak lua_version
#pragma weak lua_warning
#pragma weak lua_xmove
#pragma weak lua_yield
#pragma weak lua_yieldk
#pragma weak luaL_addlstring
#pragma weak luaL_addstring
#pragma weak luaL_addvalue
#pragma weak luaL_argerror
#pragma weak luaL_buffinit
#pragma weak luaL_callmeta
#pragma weak luaL_checkinteger
#pragma weak luaL_checklstring
#pragma weak luaL_checknumber
#pragma weak luaL_checkstack
#pragma weak luaL_checktype
#pragma weak luaL_checkudata
#pragma weak luaL_checkversion_
#pragma weak luaL_error
#pragma weak luaL_getmetafield
#pragma weak luaL_getsubtable
#pragma weak luaL_len
#pragma weak luaL_loadbuffer
#pragma weak luaL_loadbufferx
#pragma weak luaL_loadfile
#pragma weak luaL_loadfilex
#pragma weak luaL_loadstring
#pragma weak luaL_newmetatable
#pragma weak luaL_newstate
#pragma weak luaL_openlibs
#pragma weak luaL_optinteger
#pragma weak luaL_optlstring
#pragma weak luaL_optnumber
#pragma weak luaL_prepbuffer
#pragma weak luaL_prepbuffsize
#pragma weak luaL_pushresult
#pragma weak luaL_pushresultsize
#pragma weak luaL_ref
#pragma weak luaL_register
#pragma weak luaL_setfuncs
#pragma weak luaL_setmetatable
#pragma weak luaL_testudata
#pragma weak luaL_tolstring
#pragma weak luaL_traceback
#pragma weak luaL_unref
#pragma weak luaL_where
#endif


/* --- a host whose Lua the modules it loads cannot see ------------------ */

/* A host may load its Lua library where no module sees it (dlopen without
** RTLD_GLOBAL, from a plugin of its own), or link Lua without exporting
** it: every weak reference is null then, and no Lua function may be
** called, not even to raise an error. */
inline bool hostLuaReachable()
{
#if defined(VANTOR_LUA_WEAK) && !defined(_WIN32)
  return &lua_gettop != nullptr && &lua_pushcclosure != nullptr && &luaL_checkstack != nullptr;
#else
  return true;
#endif
}


#if !defined(_WIN32)
#include <link.h>

/* The file of the Lua library loaded in this process out of the modules'
** sight, for the host's developer to preload; an empty string when there is
** none, as in a host that links its Lua. */
inline const char *hiddenLuaLibrary()
{
  static char found[4096];
  found[0] = '\0';
  dl_iterate_phdr([](struct dl_phdr_info *info, size_t, void *) -> int {
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0')
      return 0;
    void *library = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr)
      return 0;
    Dl_info where;
    void *function = dlsym(library, "lua_gettop");
    bool own = function != nullptr && dladdr(function, &where) && where.dli_fname != nullptr &&
               std::strcmp(where.dli_fname, info->dlpi_name) == 0;
    dlclose(library);
    if (!own || std::strlen(info->dlpi_name) >= sizeof found)
      return 0;
    std::strcpy(found, info->dlpi_name);
    return 1;
  }, nullptr);
  return found;
}
#else
inline const char *hiddenLuaLibrary()
{
  return "";
}
#endif


/* The Lua of the host that loaded this build, as "Lua 5.4" or "LuaJIT",
** told apart by the functions that only it has, looked up by name: the
** weak references to them would be null in another host. A host whose
** Lua cannot be seen (Windows, where the build links its Lua) is taken
** for the build's own. Only the functions that every version has with
** the same meaning may be called before this says it is the build's. */
inline const char *hostLuaName()
{
#if defined(_WIN32)
  return VANTOR_LUA_NAME;
#else
  if (dlsym(RTLD_DEFAULT, "lua_gettop") == nullptr)
    return VANTOR_LUA_NAME;
  if (dlsym(RTLD_DEFAULT, "luaJIT_setmode") != nullptr)
    return "LuaJIT";
  if (dlsym(RTLD_DEFAULT, "lua_newuserdatauv") != nullptr)
    return "Lua 5.4";
  if (dlsym(RTLD_DEFAULT, "lua_rotate") != nullptr)
    return "Lua 5.3";
  if (dlsym(RTLD_DEFAULT, "lua_callk") != nullptr)
    return "Lua 5.2";
  return "Lua 5.1";
#endif
}


/* The Lua whose build the host loads: LuaJIT runs what is built for 5.1. */
inline const char *hostLuaBuild()
{
  const char *host = hostLuaName();
  return std::strcmp(host, "LuaJIT") == 0 ? "Lua 5.1" : host;
}


inline bool hostLuaMatches()
{
  return std::strcmp(hostLuaBuild(), VANTOR_LUA_NAME) == 0;
}

#endif

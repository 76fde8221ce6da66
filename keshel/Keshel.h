/*
** The host's API library, as this module sees it: one entry that hands
** the host's Lua state over before the interpreter starts, and one that a
** host library may offer besides, which binds each call to the state that
** makes it. Installed as PREFIX/include/Keshel.h.
*/
#ifndef KESHEL_H
#define KESHEL_H

struct lua_State;

#if defined(_WIN32)
#if defined(KESHEL_BUILD)
#define KESHEL_API __declspec(dllexport)
#else
#define KESHEL_API __declspec(dllimport)
#endif
#else
#define KESHEL_API __attribute__((visibility("default")))
#endif

namespace Keshel {
/* Binds the host's Lua state; returns the state bound first. */
KESHEL_API lua_State *Singleton(lua_State *L);

/* Binds the call that starts, from the Lua state or coroutine L, on the
** calling thread, until the call ends with Bind(nullptr); calls nest. The
** module looks it up by name, on every call; a host library without it
** serves the first state only. */
KESHEL_API void Bind(lua_State *L);
}

/* The names the module looks Bind up by. */
#define KESHEL_BIND_NAME "_ZN6Keshel4BindEP9lua_State"
#define KESHEL_BIND_WINDOWS_NAME "?Bind@Keshel@@YAXPEAUlua_State@@@Z"

#endif

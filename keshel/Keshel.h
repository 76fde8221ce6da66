/*
** The host's API library, as this module sees it: one entry that hands
** the host's Lua state over before the interpreter starts.
*/
#ifndef KESHEL_H
#define KESHEL_H

#include "LuaVersions.h"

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
}

#endif

/*
** The bound state, in one place: what Singleton sets as it binds the
** host's Lua, and the host's thread.
*/

#include "State.h"

#include <pythread.h>


lua_State *bridge = nullptr;
PyObject *LuaError = nullptr;
int boxMetaRef = LUA_NOREF;
int trampolineRef = LUA_NOREF;
int handlerRef = LUA_NOREF;
int markerRef = LUA_NOREF;
int lingerRef = LUA_NOREF;
bool takeLock = false;

static unsigned long hostThread = 0;
static bool hostThreadKnown = false;
PyThreadState *hostState = nullptr;


void setHostThread()
{
  hostThread = static_cast<unsigned long>(PyThread_get_thread_ident());
  hostThreadKnown = true;
}


bool onHostThread(PyThreadState *state)
{
  if (state == hostState || !hostThreadKnown)
    return true;
  if (static_cast<unsigned long>(PyThread_get_thread_ident()) != hostThread)
    return false;
  hostState = state;
  return true;
}

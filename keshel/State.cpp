/*
** The bound state, in one place: what Singleton sets as it binds the
** host's Lua, and the host's thread.
*/

#include "State.h"

#include <vector>

#include <pythread.h>


lua_State *bridge = nullptr;
PyObject *LuaError = nullptr;
int boxMetaRef = LUA_NOREF;
int trampolineRef = LUA_NOREF;
int handlerRef = LUA_NOREF;
int markerRef = LUA_NOREF;
int lingerRef = LUA_NOREF;
int functionsRef = LUA_NOREF;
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


static thread_local std::vector<CallBinding> calls;


void beginCall(lua_State *L)
{
  lua_Debug ar;
  CallBinding call = {L, {}, lua_getstack(L, 0, &ar) != 0};
  if (call.framed)
    call.frame = ar.i_ci;
  calls.push_back(call);
}


void endCall()
{
  if (!calls.empty())
    calls.pop_back();
}


const CallBinding *currentCall()
{
  return calls.empty() ? nullptr : &calls.back();
}


/* Lua 5.1 counts a frame from the stack's base; LuaJIT too, in the low 16
** bits, with the frame's size above them, which differs by the level it is
** read at. Later versions name the frame's own record. */
bool isCallFrame(const CallBinding *call, const lua_Debug &ar)
{
#if LUA_VERSION_NUM == 501
  return (ar.i_ci & 0xffff) == (call->frame & 0xffff);
#else
  return ar.i_ci == call->frame;
#endif
}

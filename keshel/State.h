/*
** The bound state: the Lua thread that calls from Python run on, the
** registry slots that every call uses, and the host's thread, the one
** thread that may call. Set once, when the host binds its state
** (Keshel.cpp); the thread pointer goes back to null when the state
** closes.
*/
#ifndef KESHEL_STATE_H
#define KESHEL_STATE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>

#include "LuaVersions.h"

/* Free stack slots kept wherever Python code may run while Lua work is
** under way: what a nested call from Python pushes before it is protected. */
#define CROSSING_SLOTS 8

extern lua_State *bridge;     /* the thread calls run on; null once the state closed */
extern PyObject *LuaError;
extern int boxMetaRef;        /* registry: the metatable of a Python object held by Lua */
extern int trampolineRef;     /* registry: runs a Task under lua_pcall */
extern int handlerRef;        /* registry: the message handler that adds the traceback */
extern int markerRef;         /* registry: the metatable of an error wrapped with its traceback */
extern int lingerRef;         /* registry: the boxes whose objects linger, as weak keys */
extern int functionsRef;      /* registry: the Lua function of each Python callable, as weak values */
extern bool takeLock;         /* the interpreter was running before the host bound us */

/* The host's thread: the one that bound the state. */
void setHostThread();
extern PyThreadState *hostState;  /* the host thread's Python thread state, once seen */
/* Whether state belongs to the host's thread (any does before the host
** bound a state); the first one seen there becomes hostState. */
bool onHostThread(PyThreadState *state);
/* The calling thread's state, which holds the interpreter's lock: read
** as it is, with none of PyThreadState_Get's check for none. */
inline PyThreadState *currentState()
{
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

/* The calls in progress on this thread, as Keshel::Bind is told of them:
** the Lua state or coroutine that made each, and its frame there. */
struct CallBinding {
  lua_State *caller;
  decltype(lua_Debug::i_ci) frame;
  bool framed;          /* it came from a Lua call, not from native code */
};
void beginCall(lua_State *L);
void endCall();
/* The innermost on this thread, or null. */
const CallBinding *currentCall();
/* The frame ar is the call's own. */
bool isCallFrame(const CallBinding *call, const lua_Debug &ar);

#endif

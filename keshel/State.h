/*
** The bound states and the calls bound to them. Each Lua state that calls
** in gets a State of its own when it first does (Keshel.cpp): the Lua
** thread that calls from Python run on, the registry slots every call uses,
** the views' spare slots and released references. Each host thread keeps
** the calls it has in progress, innermost last, each bound to its state:
** Python reaches Lua only from inside one, and only that call's state. All
** of it is read and changed with the interpreter's lock held.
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

/* Registry slots for views, reserved ahead: see Values.cpp's makeView. */
#define SPARE_SLOTS 256
#define SPARE_BATCH 32

struct CachedKey;  /* Keys.cpp */
struct Lingering;  /* Boxes.cpp */

struct State {
  lua_State *bridge;      /* the thread calls run on; null once the state closed */
  const void *registry;   /* the state's registry table: what its threads share */
  int boxMetaRef;         /* registry: the metatable of a Python object held by Lua */
  int trampolineRef;      /* registry: runs a Task under lua_pcall */
  int handlerRef;         /* registry: the message handler that adds the traceback */
  int markerRef;          /* registry: the metatable of an error wrapped with its traceback */
  int lingerRef;          /* registry: the boxes whose objects linger, as weak keys */
  int functionsRef;       /* registry: the Lua function of each Python callable, as weak values */
  /* Registry slots reserved for views, each holding a number until a view
  ** takes it: a view made from one needs no Lua allocation. */
  int spareSlots[SPARE_SLOTS];
  int spareCount;
  /* References of views released outside a call of this state, given
  ** back at its next call. */
  int *releases;
  size_t releaseCount, releaseRoom;
  CachedKey *keys;        /* Keys.cpp's cache, or null */
  Lingering *lingering;   /* Boxes.cpp's */
  size_t lingerCount, lingerRoom, lingerLook;
  int calls;              /* calls of it in progress, on any thread */
  Py_ssize_t views;       /* views of it alive: a closed state is freed with the last */
};

extern PyObject *LuaError;
extern bool takeLock;     /* the interpreter was running before the host bound us */

/* The open State whose Lua state has the registry, or null. */
State *findState(const void *registry);
/* A new State for the Lua state with the registry, to be set up. */
State *newState(const void *registry);
/* Every State, the closed ones that views still hold too. */
State *const *allStates(size_t *count);
/* The state closed, or its last view went: its State goes once both have. */
void dropState(State *state);

/* The calls in progress on this thread, as Keshel::Bind and the calls
** from Lua into Python are made: the state, the Lua thread that made the
** call and its frame there, and the thread's Python thread state. */
struct CallBinding {
  State *state;
  lua_State *caller;
  decltype(lua_Debug::i_ci) frame;
  bool framed;            /* it came from a Lua function, not from native code */
  PyThreadState *python;
};
void beginCall(State *state, lua_State *L);
void endCall();
/* The innermost call on this thread, or null. */
const CallBinding *currentCall();
/* The state of the innermost call on this thread, or null. */
extern thread_local State *callState;
/* Calls in progress on every thread. */
extern int callsInFlight;
/* The frame ar is the call's own. */
bool isCallFrame(const CallBinding *call, const lua_Debug &ar);


/* A call from Lua into Python, in its state: takes the interpreter's lock
** and binds the state, unless it comes inside a call of that state on
** this thread, which holds both already. What to give back at its end. */
struct FromLua {
  bool entered;
  PyGILState_STATE lock;
};
inline FromLua enterFromLua(State *state, lua_State *L)
{
  FromLua entry = {callState != state, PyGILState_LOCKED};
  if (entry.entered) {
    entry.lock = PyGILState_Ensure();
    beginCall(state, L);
  }
  return entry;
}
inline void leaveFromLua(FromLua entry)
{
  if (entry.entered) {
    endCall();
    PyGILState_Release(entry.lock);
  }
}
/* The State in the upvalue at index of a C function of the library's. */
inline State *upvalueState(lua_State *L, int index)
{
  return static_cast<State *>(lua_touserdata(L, lua_upvalueindex(index)));
}

#endif

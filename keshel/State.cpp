/*
** The bound states, and the calls in progress on each thread.
*/

#include "State.h"

#include <algorithm>
#include <cstdlib>
#include <vector>


PyObject *LuaError = nullptr;
bool takeLock = false;

/* Never freed: exit handlers may look at it after static destructors ran. */
static std::vector<State *> &states = *new std::vector<State *>();


State *findState(const void *registry)
{
  for (State *state : states)
    if (state->bridge != nullptr && state->registry == registry)
      return state;
  return nullptr;
}


State *newState(const void *registry)
{
  State *state = new State();
  state->registry = registry;
  state->boxMetaRef = state->trampolineRef = state->handlerRef = state->markerRef =
    state->lingerRef = state->functionsRef = LUA_NOREF;
  state->lingerLook = 16;
  states.push_back(state);
  return state;
}


State *const *allStates(size_t *count)
{
  *count = states.size();
  return states.data();
}


void dropState(State *state)
{
  if (state->bridge != nullptr || state->views > 0 || state->lingerCount > 0)
    return;
  states.erase(std::find(states.begin(), states.end(), state));
  std::free(state->releases);
  std::free(state->lingering);
  delete state;
}


/* --- the calls in progress ------------------------------------------- */

/* Plain memory, which nothing frees: the thread's calls outlive its own
** destructors, which run at exit before the exit handlers that may still
** look at them. */
static thread_local CallBinding *calls = nullptr;
static thread_local size_t callCount = 0, callRoom = 0, unrecorded = 0;
thread_local State *callState = nullptr;
int callsInFlight = 0;


void beginCall(State *state, lua_State *L)
{
  if (callCount == callRoom) {
    size_t room = callRoom ? 2 * callRoom : 16;
    CallBinding *grown = static_cast<CallBinding *>(std::realloc(calls, room * sizeof(CallBinding)));
    if (grown == nullptr) {
      unrecorded++;  /* the call runs bound as the one around it */
      return;
    }
    calls = grown;
    callRoom = room;
  }
  lua_Debug ar;
  CallBinding &call = calls[callCount++];
  call = {state, L, {}, lua_getstack(L, 0, &ar) != 0, PyThreadState_Get()};
  if (call.framed)
    call.frame = ar.i_ci;
  callState = state;
  state->calls++;
  callsInFlight++;
}


void endCall()
{
  if (unrecorded > 0) {
    unrecorded--;
    return;
  }
  assert(callCount > 0);
  calls[--callCount].state->calls--;
  callsInFlight--;
  callState = callCount > 0 ? calls[callCount - 1].state : nullptr;
}


const CallBinding *currentCall()
{
  return callCount > 0 ? &calls[callCount - 1] : nullptr;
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

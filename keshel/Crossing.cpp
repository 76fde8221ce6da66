/*
** The guarded path into Lua. Every call from Python enters here (enter),
** and its Lua work runs in a protected call (protect); views released on
** any thread give their registry slots back here, and boxes collected
** while values are converted wait here for their release.
*/

#include <cstdlib>

#include "Crossing.h"


/* Python objects whose Lua boxes were collected while the bridge was
** converting values: their release may run Python code, which waits
** until the conversion is over. */
int busy = 0;
PyObject *deferred = nullptr;


void releaseRef(State *state, int ref)
{
  assert(ref >= 0 || ref == LUA_NOREF || ref == LUA_REFNIL);
  if (ref < 0 || state->bridge == nullptr)
    return;
  /* Inside a call of its state the slot is a spare one at once, whatever
  ** Lua is doing: writing a number over a slot that exists allocates
  ** nothing, and the one stack slot it takes is among those kept free
  ** wherever Python code runs. Elsewhere the state may be running on
  ** another thread: the reference waits for its next call. */
  if (state->spareCount < SPARE_SLOTS && callState == state) {
    lua_pushnumber(state->bridge, 0);
    lua_rawseti(state->bridge, LUA_REGISTRYINDEX, ref);
    state->spareSlots[state->spareCount++] = ref;
    return;
  }
  if (state->releaseCount == state->releaseRoom) {
    size_t room = state->releaseRoom ? 2 * state->releaseRoom : 64;
    int *grown = static_cast<int *>(std::realloc(state->releases, room * sizeof(int)));
    if (grown == nullptr)
      return;  /* the reference stays taken */
    state->releases = grown;
    state->releaseRoom = room;
  }
  state->releases[state->releaseCount++] = ref;
}


/* Released slots become spare ones, or go back to the registry's free
** list. Both write over slots that exist: neither allocates nor fails. */
static void drainReleases(State *state)
{
  lua_State *L = state->bridge;
  while (state->releaseCount > 0) {
    int ref = state->releases[--state->releaseCount];
    if (state->spareCount < SPARE_SLOTS) {
      lua_pushnumber(L, 0);
      lua_rawseti(L, LUA_REGISTRYINDEX, ref);
      state->spareSlots[state->spareCount++] = ref;
    }
    else
      luaL_unref(L, LUA_REGISTRYINDEX, ref);
  }
}


void reserveSlots(lua_State *L)
{
  State *state = callState;
  while (state->spareCount < SPARE_BATCH) {
    lua_pushnumber(L, 0);
    state->spareSlots[state->spareCount] = luaL_ref(L, LUA_REGISTRYINDEX);
    state->spareCount++;
  }
}


void forgetSlots(State *state)
{
  state->spareCount = 0;
  state->releaseCount = 0;
}


void releaseDeferred()
{
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyList_SetSlice(deferred, 0, PyList_GET_SIZE(deferred), nullptr);
  PyErr_Restore(type, value, traceback);
}


void deferRelease(PyObject *object)
{
  if (deferred == nullptr)
    deferred = PyList_New(0);
  if (deferred == nullptr || PyList_Append(deferred, object) != 0)
    PyErr_Clear();
  Py_DECREF(object);
}



void refuse(const char *text)
{
  PyObject *message = PyUnicode_FromString(text);
  PyObject *exception = message ? PyObject_CallFunctionObjArgs(LuaError, message, nullptr) : nullptr;
  if (exception != nullptr && PyObject_SetAttrString(exception, "value", message) == 0)
    PyErr_SetObject(LuaError, exception);
  Py_XDECREF(exception);
  Py_XDECREF(message);
}


/* Python reaches a state's Lua only from inside one of its calls, on the
** thread that made it: the host's Lua runs on that thread, and on no
** other, while the call is in progress, and between calls it is the
** host's alone. */
static const char *whyNot()
{
  if (callsInFlight > 0)
    return "the host's Lua can be called only from the host's thread";
  size_t count;
  State *const *states = allStates(&count);
  for (size_t i = 0; i < count; i++)
    if (states[i]->bridge != nullptr)
      return "the host's Lua can be called only during a call from the host: no call of its "
             "state is in flight";
  return "the host's Lua state is closed";
}


lua_State *enterSlowly(int *top)
{
  State *state = callState;
  if (state == nullptr || state->bridge == nullptr) {
    refuse(state == nullptr ? whyNot() : "the host's Lua state is closed");
    return nullptr;
  }
  /* Grows the stack only when short of room: never a Lua error but a
  ** failed allocation of the stack itself. */
  if (!lua_checkstack(state->bridge, CROSSING_SLOTS)) {
    refuse("stack overflow in the host's Lua");
    return nullptr;
  }
  if (state->releaseCount > 0)
    drainReleases(state);
  *top = lua_gettop(state->bridge);
  return state->bridge;
}


int trampoline(lua_State *L)
{
  Task *task = static_cast<Task *>(lua_touserdata(L, 1));
  assert(task != nullptr && task->run != nullptr);
  lua_remove(L, 1);
  busy = 1;
  return task->run(L, task);
}


int protect(lua_State *L, Task *task, int nargs, bool traced)
{
  assert(nargs >= 0 && lua_gettop(L) >= nargs);
  int saved = busy;
  int handler = lua_gettop(L) - nargs + 1;
  if (traced) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, callState->handlerRef);
    lua_insert(L, handler);
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, callState->trampolineRef);
  lua_insert(L, -1 - nargs);
  lua_pushlightuserdata(L, task);
  lua_insert(L, -1 - nargs);
  int status = lua_pcall(L, nargs + 1, LUA_MULTRET, traced ? handler : 0);
  if (traced)
    lua_remove(L, handler);
  setBusy(saved);
  return status;
}


void finishTask(Task *task)
{
  Py_CLEAR(task->owned.result);
  Py_CLEAR(task->owned.traceback);
  Py_CLEAR(task->owned.scratch);
  Py_CLEAR(task->owned.pendingKey);
  Py_CLEAR(task->owned.pendingValue);
  clearCopyMap(&task->owned.tables);
  clearCopyMap(&task->owned.strings);
}


void clearCopyMap(CopyMap *map)
{
  for (size_t i = 0; i < map->room; i++)
    Py_XDECREF(map->slots[i].made);
  PyMem_Free(map->slots);
  *map = {nullptr, 0, 0};
}

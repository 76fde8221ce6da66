/*
** Boxes: Python objects held by Lua. A box owns its object until Lua
** collects it (Functions.cpp's boxCollect); one collected with no
** function running, as lua_close collects, lingers here instead, since a
** finalizer run after the box's may still call what the box holds.
*/

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "Boxes.h"


bool hasMetatable(lua_State *L, int index, int type, int ref)
{
  if (lua_type(L, index) != type || !lua_getmetatable(L, index))
    return false;
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}


static bool isBox(lua_State *L, int index, const State *state)
{
  bool box = hasMetatable(L, index, LUA_TUSERDATA, state->boxMetaRef);
  assert(!box || lua_rawlen(L, index) == sizeof(PyObject *));
  return box;
}


PyObject *boxed(lua_State *L, int index)
{
  return isBox(L, index, callState) ? *static_cast<PyObject **>(lua_touserdata(L, index)) : nullptr;
}


/* The box's metamethods can be called with anything, through debug.getmetatable. */
PyObject **checkBox(lua_State *L, int index, const State *state)
{
  if (!isBox(L, index, state))
    luaL_argerror(L, index, lua_pushfstring(L, "a Python object expected, got %s", luaL_typename(L, index)));
  return static_cast<PyObject **>(lua_touserdata(L, index));
}


void pushBox(lua_State *L, PyObject *object)
{
  PyObject **slot = static_cast<PyObject **>(lua_newuserdata(L, sizeof(PyObject *)));
  *slot = nullptr;
  lua_rawgeti(L, LUA_REGISTRYINDEX, callState->boxMetaRef);
  lua_setmetatable(L, -2);
  Py_INCREF(object);
  *slot = object;
}


/* --- lingering -------------------------------------------------------- */

/* Python objects whose boxes Lua collected with no function running, as
** lua_close collects: a finalizer run after the box's may still call what
** the box holds. Each is kept until its box leaves the table at lingerRef,
** whose keys are weak, as the box is freed; or, once the state has
** closed, until the process ends. */
struct Lingering {
  const void *box;
  PyObject *object;
  bool present;
};


/* At exit, with the interpreter's lock: the objects of the states that
** closed, all taken out before any is released, since a release may free a
** view, and with its last view a closed state. */
static void releaseLingeringAtExit()
{
  if (!Py_IsInitialized())
    return;
  PyGILState_STATE lock = PyGILState_Ensure();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  std::vector<PyObject *> objects;
  size_t count;
  State *const *states = allStates(&count);
  for (size_t i = 0; i < count; i++) {
    State *state = states[i];
    while (state->bridge == nullptr && state->lingerCount > 0)
      objects.push_back(state->lingering[--state->lingerCount].object);
  }
  for (PyObject *object : objects)
    Py_DECREF(object);
  PyErr_Restore(type, value, traceback);
  PyGILState_Release(lock);
}


/* Releases the objects of the boxes freed since they lingered. */
static void releaseLingering(State *state, lua_State *L)
{
  std::sort(state->lingering, state->lingering + state->lingerCount,
            [](const Lingering &a, const Lingering &b) { return a.box < b.box; });
  lua_rawgeti(L, LUA_REGISTRYINDEX, state->lingerRef);
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    Lingering key = {lua_touserdata(L, -2), nullptr, false};
    Lingering *found = std::lower_bound(state->lingering, state->lingering + state->lingerCount, key,
                                        [](const Lingering &a, const Lingering &b) { return a.box < b.box; });
    for (; found != state->lingering + state->lingerCount && found->box == key.box; found++)
      found->present = true;
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  /* what goes is taken out before any is released: a release may run Python code */
  size_t kept = 0, gone = 0;
  PyObject **released = static_cast<PyObject **>(std::malloc((state->lingerCount + 1) * sizeof(PyObject *)));
  if (released == nullptr)
    return;
  for (size_t i = 0; i < state->lingerCount; i++) {
    if (state->lingering[i].present)
      state->lingering[kept++] = {state->lingering[i].box, state->lingering[i].object, false};
    else
      released[gone++] = state->lingering[i].object;
  }
  state->lingerCount = kept;
  state->lingerLook = std::max<size_t>(16, 2 * kept);
  for (size_t i = 0; i < gone; i++) {
    if (isBusy())
      deferRelease(released[i]);
    else
      Py_DECREF(released[i]);
  }
  std::free(released);
}


void linger(lua_State *L, int index)
{
  State *state = callState;
  assert(lua_type(L, index) == LUA_TUSERDATA);
  index = index > 0 ? index : lua_gettop(L) + index + 1;
  if (state->lingerCount == state->lingerRoom) {
    size_t room = state->lingerRoom ? 2 * state->lingerRoom : 16;
    Lingering *grown = static_cast<Lingering *>(std::realloc(state->lingering, room * sizeof(Lingering)));
    if (grown == nullptr)
      return;  /* the box keeps its object for good */
    state->lingering = grown;
    state->lingerRoom = room;
  }
  /* the box in the table first: failing, that raises with nothing held */
  lua_rawgeti(L, LUA_REGISTRYINDEX, state->lingerRef);
  lua_pushvalue(L, index);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  static bool atExit = false;
  if (!atExit)
    atExit = std::atexit(releaseLingeringAtExit) == 0;
  state->lingering[state->lingerCount++] = {lua_touserdata(L, index), *static_cast<PyObject **>(lua_touserdata(L, index)),
                              false};
  /* Looked at as the count doubles: each linger costs the same, however many there are. */
  if (state->lingerCount < state->lingerLook)
    return;
  releaseLingering(state, L);
}

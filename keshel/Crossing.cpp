/*
** The guarded path into Lua. Every call from Python enters here (enter),
** and its Lua work runs in a protected call (protect); views released on
** any thread give their registry slots back here, and boxes collected
** while values are converted wait here for their release.
*/

#include <cstdlib>

#include "Crossing.h"


/* Registry references of views released since the last call into Lua: a
** view may be released on any thread and at any moment, Lua's own work on
** the host thread included. */
static int *releases = nullptr;
size_t releaseCount = 0;
static size_t releaseRoom = 0;

/* Registry slots reserved for views, each holding a number until a view
** takes it: a view made from one needs no Lua allocation. Released views
** give theirs back, up to SPARE_SLOTS. */
int spareSlots[SPARE_SLOTS];
int spareCount = 0;

/* Python objects whose Lua boxes were collected while the bridge was
** converting values: their release may run Python code, which waits
** until the conversion is over. */
int busy = 0;
PyObject *deferred = nullptr;


void releaseRef(int ref)
{
  assert(ref >= 0 || ref == LUA_NOREF || ref == LUA_REFNIL);
  if (ref < 0 || bridge == nullptr)
    return;
  /* On the host's thread the slot is a spare one at once, whatever Lua is
  ** doing: writing a number over a slot that exists allocates nothing,
  ** and the one stack slot it takes is among those kept free wherever
  ** Python code runs. */
  if (spareCount < SPARE_SLOTS && currentState() == hostState) {
    lua_pushnumber(bridge, 0);
    lua_rawseti(bridge, LUA_REGISTRYINDEX, ref);
    spareSlots[spareCount++] = ref;
    return;
  }
  if (releaseCount == releaseRoom) {
    size_t room = releaseRoom ? 2 * releaseRoom : 64;
    int *grown = static_cast<int *>(std::realloc(releases, room * sizeof(int)));
    if (grown == nullptr)
      return;  /* the reference stays taken */
    releases = grown;
    releaseRoom = room;
  }
  releases[releaseCount++] = ref;
}


/* Released slots become spare ones, or go back to the registry's free
** list. Both write over slots that exist: neither allocates nor fails. */
static void drainReleases(lua_State *L)
{
  while (releaseCount > 0) {
    int ref = releases[--releaseCount];
    if (spareCount < SPARE_SLOTS) {
      lua_pushnumber(L, 0);
      lua_rawseti(L, LUA_REGISTRYINDEX, ref);
      spareSlots[spareCount++] = ref;
    }
    else
      luaL_unref(L, LUA_REGISTRYINDEX, ref);
  }
}


void reserveSlots(lua_State *L)
{
  while (spareCount < SPARE_BATCH) {
    lua_pushnumber(L, 0);
    spareSlots[spareCount] = luaL_ref(L, LUA_REGISTRYINDEX);
    spareCount++;
  }
}


void forgetSlots()
{
  spareCount = 0;
  releaseCount = 0;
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



/* A LuaError of the library's own: its value is the message. */
static void refuse(const char *text)
{
  PyObject *message = PyUnicode_FromString(text);
  PyObject *exception = message ? PyObject_CallFunctionObjArgs(LuaError, message, nullptr) : nullptr;
  if (exception != nullptr && PyObject_SetAttrString(exception, "value", message) == 0)
    PyErr_SetObject(LuaError, exception);
  Py_XDECREF(exception);
  Py_XDECREF(message);
}


lua_State *enterSlowly(int *top)
{
  if (bridge == nullptr) {
    refuse("the host's Lua state is closed");
    return nullptr;
  }
  if (!onHostThread(PyThreadState_Get())) {
    refuse("the host's Lua can be called only from the host's thread");
    return nullptr;
  }
  /* Grows the stack only when short of room: never a Lua error but a
  ** failed allocation of the stack itself. */
  if (!lua_checkstack(bridge, CROSSING_SLOTS)) {
    refuse("stack overflow in the host's Lua");
    return nullptr;
  }
  if (releaseCount > 0)
    drainReleases(bridge);
  *top = lua_gettop(bridge);
  return bridge;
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
    lua_rawgeti(L, LUA_REGISTRYINDEX, handlerRef);
    lua_insert(L, handler);
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, trampolineRef);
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

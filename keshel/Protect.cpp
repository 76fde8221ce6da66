/*
** The guarded path into Lua, and the errors that come back along it. Every
** call from Python enters here (enter), and its Lua work runs in a
** protected call (protect): a Lua error stops at lua_pcall and becomes a
** Python exception, whole, with its Lua traceback.
*/

#include <algorithm>
#include <cstdlib>

#include "Bridge.h"

#include <pythread.h>


static unsigned long hostThread = 0;
static bool hostThreadKnown = false;
PyThreadState *hostState = nullptr;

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
static Lingering *lingering = nullptr;
static size_t lingerCount = 0, lingerRoom = 0;
static size_t lingerLook = 16;  /* the count at which the table is looked at again */


void setHostThread()
{
  hostThread = static_cast<unsigned long>(PyThread_get_thread_ident());
  hostThreadKnown = true;
}


void releaseRef(int ref)
{
  assert(ref >= 0 || ref == LUA_NOREF || ref == LUA_REFNIL);
  if (ref < 0 || bridge == nullptr)
    return;
  /* On the host's thread the slot is a spare one at once, whatever Lua is
  ** doing: writing a number over a slot that exists allocates nothing,
  ** and the one stack slot it takes is among those kept free wherever
  ** Python code runs. */
  if (spareCount < SPARE_SLOTS && PyThreadState_Get() == hostState) {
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


/* Takes over the reference. */
void deferRelease(PyObject *object)
{
  if (deferred == nullptr)
    deferred = PyList_New(0);
  if (deferred == nullptr || PyList_Append(deferred, object) != 0)
    PyErr_Clear();
  Py_DECREF(object);
}


static void releaseLingeringAtExit()
{
  if (lingerCount == 0 || bridge != nullptr || !Py_IsInitialized() || !PyGILState_Check())
    return;  /* the state still holds them, or the interpreter is not this thread's */
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  while (lingerCount > 0)
    Py_DECREF(lingering[--lingerCount].object);
  PyErr_Restore(type, value, traceback);
}


/* Releases the objects of the boxes freed since they lingered. */
static void releaseLingering(lua_State *L)
{
  std::sort(lingering, lingering + lingerCount,
            [](const Lingering &a, const Lingering &b) { return a.box < b.box; });
  lua_rawgeti(L, LUA_REGISTRYINDEX, lingerRef);
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    Lingering key = {lua_touserdata(L, -2), nullptr, false};
    Lingering *found = std::lower_bound(lingering, lingering + lingerCount, key,
                                        [](const Lingering &a, const Lingering &b) { return a.box < b.box; });
    for (; found != lingering + lingerCount && found->box == key.box; found++)
      found->present = true;
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  /* what goes is taken out before any is released: a release may run Python code */
  size_t kept = 0, gone = 0;
  PyObject **released = static_cast<PyObject **>(std::malloc((lingerCount + 1) * sizeof(PyObject *)));
  if (released == nullptr)
    return;
  for (size_t i = 0; i < lingerCount; i++) {
    if (lingering[i].present)
      lingering[kept++] = {lingering[i].box, lingering[i].object, false};
    else
      released[gone++] = lingering[i].object;
  }
  lingerCount = kept;
  lingerLook = std::max<size_t>(16, 2 * kept);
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
  assert(lua_type(L, index) == LUA_TUSERDATA);
  index = index > 0 ? index : lua_gettop(L) + index + 1;
  if (lingerCount == lingerRoom) {
    size_t room = lingerRoom ? 2 * lingerRoom : 16;
    Lingering *grown = static_cast<Lingering *>(std::realloc(lingering, room * sizeof(Lingering)));
    if (grown == nullptr)
      return;  /* the box keeps its object for good */
    lingering = grown;
    lingerRoom = room;
  }
  /* the box in the table first: failing, that raises with nothing held */
  lua_rawgeti(L, LUA_REGISTRYINDEX, lingerRef);
  lua_pushvalue(L, index);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  static bool atExit = false;
  if (!atExit)
    atExit = std::atexit(releaseLingeringAtExit) == 0;
  lingering[lingerCount++] = {lua_touserdata(L, index), *static_cast<PyObject **>(lua_touserdata(L, index)),
                              false};
  /* Looked at as the count doubles: each linger costs the same, however many there are. */
  if (lingerCount < lingerLook)
    return;
  PyGILState_STATE lock = PyGILState_LOCKED;
  if (takeLock)
    lock = PyGILState_Ensure();
  releaseLingering(L);
  if (takeLock)
    PyGILState_Release(lock);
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
  PyThreadState *state = PyThreadState_Get();
  if (state != hostState && hostThreadKnown) {
    if (static_cast<unsigned long>(PyThread_get_thread_ident()) != hostThread) {
      refuse("the host's Lua can be called only from the host's thread");
      return nullptr;
    }
    hostState = state;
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
  Py_CLEAR(task->owned.memo);
  Py_CLEAR(task->owned.pendingKey);
  Py_CLEAR(task->owned.pendingValue);
  if (task->owned.keys != nullptr) {
    for (int i = 0; i < COPY_KEYS; i++)
      Py_XDECREF(task->owned.keys[i].key);
    PyMem_Free(task->owned.keys);
    task->owned.keys = nullptr;
  }
}


PyObject *cross(Task *task)
{
  assert(task->owned.result == nullptr && !task->failed);
  int top;
  lua_State *L = enter(&top);
  if (L == nullptr)
    return nullptr;
  int status = protect(L, task, 0, true);
  if (status != 0) {
    task->failed = true;
    if (PyErr_Occurred())
      printError();
    raiseFromLua(L, status);
  }
  lua_settop(L, top);
  PyObject *result = takeResult(task);
  finishTask(task);
  assert(result == nullptr || !PyErr_Occurred());
  return result;
}


/* --- the Lua traceback ------------------------------------------------ */

#define LEVELS_FIRST 12  /* levels shown before the gap in a deep traceback */
#define LEVELS_LAST 10   /* and after it */

static void addTraceback(lua_State *L, luaL_Buffer *b)
{
  lua_Debug ar;
  luaL_addstring(b, "stack traceback:");
  for (int level = 1; lua_getstack(L, level, &ar); level++) {
    if (level == LEVELS_FIRST && lua_getstack(L, level + LEVELS_LAST, &ar)) {
      luaL_addstring(b, "\n\t...");
      while (lua_getstack(L, level + LEVELS_LAST, &ar))
        level++;
      continue;
    }
    lua_getstack(L, level, &ar);
    lua_getinfo(L, "Snl", &ar);
    lua_pushfstring(L, "\n\t%s:", ar.short_src);
    luaL_addvalue(b);
    if (ar.currentline > 0) {
      lua_pushfstring(L, "%d:", ar.currentline);
      luaL_addvalue(b);
    }
    if (*ar.namewhat != '\0')
      lua_pushfstring(L, " in function '%s'", ar.name);
    else if (*ar.what == 'm')
      lua_pushliteral(L, " in main chunk");
    else if (*ar.what == 'C' || *ar.what == 't')
      lua_pushliteral(L, " ?");
    else
      lua_pushfstring(L, " in function <%s:%d>", ar.short_src, ar.linedefined);
    luaL_addvalue(b);
  }
}


/* Keeps the error value whole: wraps it with the traceback in a table
** of the marker's metatable. A Python exception on its way back
** to Python needs no Lua traceback: it carries its own. */
static bool isWrapped(lua_State *L, int index)
{
  return hasMetatable(L, index, LUA_TTABLE, markerRef);
}


int messageHandler(lua_State *L)
{
  PyObject *original = boxed(L, 1);
  if ((original != nullptr && PyExceptionInstance_Check(original)) || isWrapped(L, 1))
    return 1;  /* wrapped already where it was first raised (loading a chunk, say) */
  lua_createtable(L, 2, 0);
  lua_pushvalue(L, 1);
  lua_rawseti(L, -2, 1);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  addTraceback(L, &b);
  luaL_pushresult(&b);
  lua_rawseti(L, -2, 2);
  lua_rawgeti(L, LUA_REGISTRYINDEX, markerRef);
  lua_setmetatable(L, -2);
  return 1;
}


static int readError(lua_State *L, Task *task)
{
  if (!toPython(L, 1, &task->owned.result) ||
      (lua_gettop(L) > 1 && !toPython(L, 2, &task->owned.traceback)))
    task->failed = true;
  return 0;
}


void raiseFromLua(lua_State *L, int status)
{
  int error = lua_gettop(L), traceback = 0;
  if (isWrapped(L, error)) {
    lua_rawgeti(L, error, 1);
    lua_rawgeti(L, error, 2);
    traceback = lua_gettop(L);
    error = traceback - 1;
  }

  PyObject *original = boxed(L, error);
  if (original != nullptr && PyExceptionInstance_Check(original)) {
    Py_INCREF(original);
    Py_INCREF(Py_TYPE(original));
    PyErr_Restore(reinterpret_cast<PyObject *>(Py_TYPE(original)), original,
                  PyException_GetTraceback(original));
    return;
  }

  Task task = {};
  task.run = readError;
  int top = lua_gettop(L);
  lua_pushvalue(L, error);
  if (traceback != 0)
    lua_pushvalue(L, traceback);
  int read = protect(L, &task, traceback != 0 ? 2 : 1);
  lua_settop(L, top);
  if (read != 0 || task.failed) {
    finishTask(&task);
    if (!PyErr_Occurred())
      PyErr_NoMemory();
    return;
  }

  PyObject *value = task.owned.result;
  PyObject *message;
  if (PyUnicode_Check(value)) {
    message = value;
    Py_INCREF(message);
  }
  else if (lua_type(L, error) == LUA_TNUMBER)
    message = PyObject_Str(value);
  else
    message = PyUnicode_FromFormat(status == LUA_ERRMEM ? "not enough memory" : "(error object is a %s value)",
                                   lua_typename(L, lua_type(L, error)));
  PyObject *exception = message ? PyObject_CallFunctionObjArgs(LuaError, message, nullptr) : nullptr;
  if (exception != nullptr &&
      (PyObject_SetAttrString(exception, "value", value) != 0 ||
       PyObject_SetAttrString(exception, "traceback",
                              task.owned.traceback ? task.owned.traceback : Py_None) != 0))
    Py_CLEAR(exception);
  if (exception != nullptr) {
    PyErr_SetObject(LuaError, exception);
    Py_DECREF(exception);
  }
  Py_XDECREF(message);
  finishTask(&task);
}

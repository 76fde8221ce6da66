/*
** Vantor: runs the Python package in the folder AI under the working
** directory from a Lua 5.1 host, one call of its Main per userMain call.
** This file is its Lua face; the interpreter behind it is Interpreter.cpp's.
*/

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "LuaVersions.h"

#include "Calls.h"
#include "HostLibrary.h"
#include "Interpreter.h"
#include "Keshel.h"
#include "Vantor.h"


static bool initialized = false;
/* Start-up is over: a call from another thread while it runs waits for it. */
static std::atomic<bool> started{false};
static std::recursive_mutex starting;
static PyObject *moudulePtr = nullptr;
static PyObject *mainFuncPtr = nullptr;

/* The names looked up on every call, made once the interpreter is up: no
** string per lookup. */
static PyObject *loadName = nullptr;
static PyObject *mainName = nullptr;


static void report(const char *line)
{
  std::fputs(line, stdout);
  std::fflush(stdout);
}


static lua_State *binding = nullptr;  /* the state of the first call */
static const void *bindingRegistry = nullptr;  /* what its threads share */
static std::atomic<bool> bindingClosed{false};
static BindEntry bindCall = nullptr;  /* the host library's, where it has one */

static int noteBindingClosed(lua_State *)
{
  bindingClosed.store(true);
  return 0;
}

/* Without Bind the first state is told from the others by its registry's
** address, which a state opened once it has closed may be given again: a
** value in its registry, which Lua collects only as the state closes,
** tells when that has happened. */
static void watchBindingClose(lua_State *L)
{
  lua_newuserdata(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, noteBindingClosed);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_setfield(L, LUA_REGISTRYINDEX, "lib.Vantor first state");
}

static void bindHost(lua_State *L)
{
  Keshel::Singleton(binding);
  bindCall = hostBindEntry();
  if (bindCall == nullptr)
    watchBindingClose(L);
}


/* Each call is bound to the state that makes it, by the host library's
** Bind. Without one, the host library serves the first state alone: a
** call from any other is refused, said once, and does nothing. */
static bool refused(lua_State *L)
{
  static bool said = false;
  if (bindCall != nullptr
      || (!bindingClosed.load() && lua_topointer(L, LUA_REGISTRYINDEX) == bindingRegistry))
    return false;
  if (!said) {
    said = true;
    std::fputs("lib.Vantor: userMain was called from another Lua state than the first, and this "
               "host's Keshel has no Keshel::Bind to bind it: such calls do nothing\n", stderr);
    std::fflush(stderr);
  }
  return true;
}


static void bind(lua_State *L)
{
  if (bindCall != nullptr)
    bindCall(L);
}


/* The search path, Core and one call of its Load. */
static void loadCore(lua_State *L)
{
  bind(L);
  loadName = PyUnicode_InternFromString("Load");
  mainName = PyUnicode_InternFromString("Main");
  addProgramPaths();

  moudulePtr = PyImport_ImportModule("Core");
  if (moudulePtr == nullptr) {
    flushPythonOutput();  /* what Core printed before it failed comes first */
    report("\xe5\xaf\xbc\xe5\x85\xa5Python\xe6\xa8\xa1\xe5\x9d\x97\xe5\xa4\xb1\xe8\xb4\xa5...\n");  /* "导入Python模块失败..." */
    bind(nullptr);
    return;
  }

  /* A missing Load leaves its AttributeError pending. */
  callCoreFunction(moudulePtr, loadName, &mainFuncPtr);
  bind(nullptr);
}


/* Said once, on standard error: with no Lua to call, nothing else can be. */
static bool luaReachable()
{
  static bool said = false;
  if (hostLuaReachable())
    return true;
  if (!said) {
    said = true;
    const char *library = hiddenLuaLibrary();
    if (*library != '\0')
      std::fprintf(stderr, "lib.Vantor: this host loaded its Lua (%s) out of the sight of the modules "
                   "it loads, and the module cannot reach it: load that library with RTLD_GLOBAL, "
                   "or start the host with LD_PRELOAD=%s\n", library, library);
    else
      std::fputs("lib.Vantor: this host's Lua cannot be seen by the modules it loads, and the module "
                 "cannot reach it: load the host's Lua library with RTLD_GLOBAL, or start the host "
                 "with LD_PRELOAD naming that library\n", stderr);
    std::fflush(stderr);
  }
  return false;
}


/* Start-up proper, once: a call that re-enters it, from the binding or
** from Load, skips it, on the same thread. */
static void startUp(lua_State *L)
{
  initialized = true;
  borrowed = Py_IsInitialized() != 0;  /* an owner started it: use it as it is */
  binding = L;
  bindingRegistry = lua_topointer(L, LUA_REGISTRYINDEX);
  asCall(bindHost, L);  /* whatever the host library does with Python */

  pinLibraries();
  if (!borrowed)
    startInterpreter();
  if (!Py_IsInitialized()) {
    report("Python\xe7\x8e\xaf\xe5\xa2\x83\xe5\x88\x9d\xe5\xa7\x8b\xe5\x8c\x96\xe5\xa4\xb1\xe8\xb4\xa5...\n");  /* "Python环境初始化失败..." */
    return;
  }
  if (!borrowed)
    releaseInterpreter();
  registerExitHandler();
  asCall(loadCore, L);
}


VANTOR_API void Init(lua_State *L)
{
  if (started.load(std::memory_order_acquire) || !luaReachable())
    return;
  std::lock_guard<std::recursive_mutex> once(starting);
  if (initialized)
    return;
  startUp(L);
  started.store(true, std::memory_order_release);
}


VANTOR_API void HoldInterpreter()
{
  holdInterpreter();
}


static void dispatch(lua_State *L)
{
  if (mainName == nullptr)
    return;  /* start-up has not brought the interpreter up */
  bind(L);
  /* A missing Main's AttributeError is printed by the next call. */
  dispatchCall(moudulePtr, mainName, &mainFuncPtr);
  bind(nullptr);
}


static int userMain(lua_State *L)
{
  if (!started.load(std::memory_order_acquire))
    Init(L);
  if (!refused(L))
    asCall(dispatch, L);
  return 0;
}


static const luaL_Reg FUNCTIONS[] = {
  {"userMain", userMain},
  {nullptr, nullptr}
};


/* A build for another Lua says so, with the calls that every Lua has; a
** host whose Lua it cannot reach gets no table, and no call of Lua's. */
extern "C" VANTOR_API int luaopen_lib_Vantor(lua_State *L)
{
  if (!luaReachable())
    return 0;
  if (!hostLuaMatches())
    return luaL_error(L, "lib.Vantor was built for " VANTOR_LUA_NAME ", but this host runs %s: "
                      "load the build for %s", hostLuaName(), hostLuaBuild());
  registerModule(L, "Vantor", FUNCTIONS);
  return 1;
}

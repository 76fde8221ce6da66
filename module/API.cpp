/*
** Vantor: runs the Python package in the folder AI under the working
** directory from a Lua 5.1 host, one call of its Main per userMain call.
** This file is its Lua face; the interpreter behind it is Interpreter.cpp's.
*/

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>

#include "LuaVersions.h"

#include "Calls.h"
#include "HostLibrary.h"
#include "Interpreter.h"
#include "Keshel.h"
#include "Vantor.h"


static bool initialized = false;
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
static BindEntry bindCall = nullptr;  /* the host library's, where it has one */

static void bindHost()
{
  Keshel::Singleton(binding);
  bindCall = hostBindEntry();
}


/* The search path, Core and one call of its Load. */
static void loadCore()
{
  loadName = PyUnicode_InternFromString("Load");
  mainName = PyUnicode_InternFromString("Main");
  addProgramPaths();

  moudulePtr = PyImport_ImportModule("Core");
  if (moudulePtr == nullptr) {
    flushPythonOutput();  /* what Core printed before it failed comes first */
    report("\xe5\xaf\xbc\xe5\x85\xa5Python\xe6\xa8\xa1\xe5\x9d\x97\xe5\xa4\xb1\xe8\xb4\xa5...\n");  /* "导入Python模块失败..." */
    return;
  }

  /* A missing Load leaves its AttributeError pending. */
  callCoreFunction(moudulePtr, loadName, &mainFuncPtr);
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


VANTOR_API void Init(lua_State *L)
{
  if (initialized || !luaReachable())
    return;
  initialized = true;
  borrowed = Py_IsInitialized() != 0;  /* an owner started it: use it as it is */
  binding = L;
  asCall(bindHost);  /* whatever the host library does with Python */

  pinLibraries();
  if (!borrowed)
    startInterpreter();
  if (!Py_IsInitialized()) {
    report("Python\xe7\x8e\xaf\xe5\xa2\x83\xe5\x88\x9d\xe5\xa7\x8b\xe5\x8c\x96\xe5\xa4\xb1\xe8\xb4\xa5...\n");  /* "Python环境初始化失败..." */
    return;
  }
  registerExitHandler();
  if (bindCall != nullptr)
    bindCall(L);
  asCall(loadCore);
  if (bindCall != nullptr)
    bindCall(nullptr);
}


static void dispatch()
{
  if (mainName == nullptr)
    return;  /* start-up has not brought the interpreter up */
  /* A missing Main's AttributeError is printed by the next call. */
  dispatchCall(moudulePtr, mainName, &mainFuncPtr);
}


static int userMain(lua_State *L)
{
  if (!initialized)
    Init(L);
  if (bindCall != nullptr)
    bindCall(L);
  asCall(dispatch);
  if (bindCall != nullptr)
    bindCall(nullptr);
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

/*
** startfloor: the floor of the module's start-up, the least Lua module
** that embeds Python as the module does, loaded by require "startfloor"
** into the same host. Its userMain makes the module's first call with no
** host library: the libraries pinned, the interpreter started, the exit
** handler registered, the search path and Core (start.h), one call of
** Core.Load; then Core.Main on every call.
*/

#include "start.h"

#include "LuaVersions.h"

#if defined(_WIN32)
#define STARTFLOOR_API __declspec(dllexport)
#else
#define STARTFLOOR_API __attribute__((visibility("default")))
#endif


static PyObject *core = nullptr;
static bool started = false;


static int userMain(lua_State *)
{
  if (!started) {
    started = true;
    pinLibraries();
    core = startCore();
    if (core == nullptr)
      return 0;
    registerExitHandler();
    if (!callCore(core, "Load"))
      return 0;
  }
  if (core != nullptr)
    callCore(core, "Main");
  return 0;
}


static const luaL_Reg FUNCTIONS[] = {
  {"userMain", userMain},
  {nullptr, nullptr}
};


extern "C" STARTFLOOR_API int luaopen_startfloor(lua_State *L)
{
  registerModule(L, "startfloor", FUNCTIONS);
  return 1;
}

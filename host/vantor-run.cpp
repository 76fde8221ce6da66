/*
** vantor-run: a Lua 5.1 host that drives the Vantor module as the
** application does. It hands its Lua state to Init, loads the module with
** require "lib.Vantor" from the folder it was built or installed in, and
** calls userMain, or runs a Lua host script that does.
*/

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <lua.hpp>

#if defined(_WIN32)
#include <direct.h>
#include <windows.h>
#define chdir _chdir
#define MODULE_SUFFIX ".dll"
__declspec(dllimport) void Init(lua_State *L);
#else
#include <dlfcn.h>
#include <unistd.h>
#define MODULE_SUFFIX ".so"
void Init(lua_State *L);
#endif


static const char *USAGE =
  "usage: vantor-run [-C DIR] [--no-init] [--ticks N | --script FILE [ARG...]]\n";


/* The folder that holds lib/Vantor: the parent of the library's own. */
static std::string moduleRoot()
{
  std::string path;
#if defined(_WIN32)
  HMODULE handle = nullptr;
  char name[MAX_PATH];
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(&Init), &handle) &&
      GetModuleFileNameA(handle, name, sizeof name) > 0)
    path = name;
#else
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&Init), &info) && info.dli_fname)
    path = info.dli_fname;
#endif
  for (int level = 0; level < 2; level++) {
    std::string::size_type slash = path.find_last_of("/\\");
    path = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  }
  return path;
}


static int traceback(lua_State *L)
{
  lua_getglobal(L, "debug");
  lua_getfield(L, -1, "traceback");
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 2);
  lua_call(L, 2, 1);
  return 1;
}


static bool report(lua_State *L, int status)
{
  if (status == 0)
    return true;
  const char *message = lua_tostring(L, -1);
  std::fprintf(stderr, "vantor-run: %s\n", message != nullptr ? message : "(error object is not a string)");
  lua_pop(L, 1);
  return false;
}


static bool protectedCall(lua_State *L, int args)
{
  int base = lua_gettop(L) - args;
  lua_pushcfunction(L, traceback);
  lua_insert(L, base);
  int status = lua_pcall(L, args, 0, base);
  lua_remove(L, base);
  return report(L, status);
}


/* LUA_INIT runs first, as in the stock interpreter: "@file" or a chunk. */
static bool runLuaInit(lua_State *L)
{
  const char *init = std::getenv("LUA_INIT");
  if (init == nullptr)
    return true;
  int status = init[0] == '@' ? luaL_loadfile(L, init + 1)
                              : luaL_loadbuffer(L, init, std::strlen(init), "=LUA_INIT");
  return report(L, status) && protectedCall(L, 0);
}


static bool setModulePath(lua_State *L)
{
  std::string chunk = "package.cpath = ... .. package.cpath";
  std::string path = moduleRoot() + "/?" MODULE_SUFFIX ";";
  if (!report(L, luaL_loadbuffer(L, chunk.c_str(), chunk.size(), "=cpath")))
    return false;
  lua_pushstring(L, path.c_str());
  return protectedCall(L, 1);
}


static bool runTicks(lua_State *L, long ticks)
{
  static const char chunk[] =
    "local Vantor = require 'lib.Vantor'\n"
    "for _ = 1, ... do Vantor.userMain() end\n";
  if (!report(L, luaL_loadbuffer(L, chunk, sizeof chunk - 1, "=ticks")))
    return false;
  lua_pushnumber(L, static_cast<lua_Number>(ticks));
  return protectedCall(L, 1);
}


static bool runScript(lua_State *L, const char *file, int argc, char **argv)
{
  lua_createtable(L, argc, 1);
  lua_pushstring(L, file);
  lua_rawseti(L, -2, 0);
  for (int i = 0; i < argc; i++) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i + 1);
  }
  lua_setglobal(L, "arg");
  if (!report(L, luaL_loadfile(L, file)))
    return false;
  for (int i = 0; i < argc; i++)
    lua_pushstring(L, argv[i]);
  return protectedCall(L, argc);
}


static bool parseCount(const char *text, long *count)
{
  char *end;
  *count = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && *count >= 0;
}


int main(int argc, char **argv)
{
  const char *dir = nullptr;
  const char *script = nullptr;
  bool init = true;
  long ticks = 1;
  int i = 1;
  for (; i < argc && script == nullptr; i++) {
    std::string option = argv[i];
    if (option == "-C" && i + 1 < argc)
      dir = argv[++i];
    else if (option == "--no-init")
      init = false;
    else if (option == "--ticks" && i + 1 < argc && parseCount(argv[i + 1], &ticks))
      i++;
    else if (option == "--script" && i + 1 < argc)
      script = argv[++i];
    else {
      std::fputs(USAGE, stderr);
      return 2;
    }
  }
  if (dir != nullptr && chdir(dir) != 0) {
    std::fprintf(stderr, "vantor-run: cannot change to %s\n", dir);
    return 2;
  }

  lua_State *L = luaL_newstate();
  if (L == nullptr) {
    std::fputs("vantor-run: cannot create a Lua state\n", stderr);
    return 1;
  }
  luaL_openlibs(L);
  bool ok = setModulePath(L) && runLuaInit(L);
  if (ok && init)
    Init(L);
  if (ok)
    ok = script != nullptr ? runScript(L, script, argc - i, argv + i) : runTicks(L, ticks);
  lua_close(L);
  return ok ? 0 : 1;
}

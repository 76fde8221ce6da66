// A host of the least code, that opens its Lua as some applications do from a
// plugin of theirs: dlopen with RTLD_LOCAL, out of the sight of the modules
// Lua loads, or with RTLD_GLOBAL (--global). It runs the script FILE, after
// calling the module's Init when asked to (--init), and leaves every signal
// as it found it.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include <lua.hpp>

template <typename Function>
static bool find(void *library, const char *name, Function *function)
{
  *function = reinterpret_cast<Function>(dlsym(library, name));
  if (*function == nullptr)
    std::fprintf(stderr, "plugin-host: %s\n", dlerror());
  return *function != nullptr;
}

int main(int argc, char **argv)
{
  bool init = false, global = false;
  for (int i = 2; i < argc; i++) {
    init = init || std::strcmp(argv[i], "--init") == 0;
    global = global || std::strcmp(argv[i], "--global") == 0;
  }
  if (argc < 2 || argc != 2 + init + global) {
    std::fputs("usage: plugin-host FILE [--init] [--global]\n", stderr);
    return 2;
  }
  void *lua = dlopen(LUA_LIBRARY, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (lua == nullptr) {
    std::fprintf(stderr, "plugin-host: %s\n", dlerror());
    return 2;
  }
  decltype(&luaL_newstate) newState;
  decltype(&luaL_openlibs) openLibs;
  decltype(&lua_tolstring) toString;
  decltype(&lua_close) close;
#if LUA_VERSION_NUM == 501
  decltype(&luaL_loadfile) loadFile;
  decltype(&lua_pcall) call;
  if (!find(lua, "luaL_loadfile", &loadFile) || !find(lua, "lua_pcall", &call))
    return 2;
#else
  decltype(&luaL_loadfilex) loadFile;
  decltype(&lua_pcallk) call;
  if (!find(lua, "luaL_loadfilex", &loadFile) || !find(lua, "lua_pcallk", &call))
    return 2;
#endif
  if (!find(lua, "luaL_newstate", &newState) || !find(lua, "luaL_openlibs", &openLibs) ||
      !find(lua, "lua_tolstring", &toString) || !find(lua, "lua_close", &close))
    return 2;

  lua_State *L = newState();
  openLibs(L);
  if (init) {
    void *module = dlopen("lib/Vantor.so", RTLD_NOW | RTLD_LOCAL);
    void (*start)(lua_State *);
    if (module == nullptr || !find(module, "_Z4InitP9lua_State", &start))
      return 2;
    start(L);
  }
#if LUA_VERSION_NUM == 501
  int failed = loadFile(L, argv[1]) || call(L, 0, 0, 0);
#else
  int failed = loadFile(L, argv[1], nullptr) || call(L, 0, 0, 0, 0, nullptr);
#endif
  if (failed)
    std::fprintf(stderr, "plugin-host: %s\n", toString(L, -1, nullptr));
  close(L);
  std::puts("plugin-host: done");
  return failed;
}

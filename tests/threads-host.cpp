// A host that runs the script FILE in several Lua states: one a thread,
// THREADS threads at once, each state's global `thread` its number from 1
// and `calls` CALLS; or, with --in-turn, one state after another on one
// thread, each closed before the next opens, as a host reloads its scripts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <lua.hpp>

static std::mutex output;

static bool runState(const char *file, int number, long calls)
{
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  lua_pushinteger(L, number);
  lua_setglobal(L, "thread");
  lua_pushinteger(L, static_cast<lua_Integer>(calls));
  lua_setglobal(L, "calls");
  bool failed = luaL_dofile(L, file) != 0;
  if (failed) {
    std::lock_guard<std::mutex> hold(output);
    std::fprintf(stderr, "threads-host: state %d: %s\n", number, lua_tostring(L, -1));
  }
  lua_close(L);
  return !failed;
}

int main(int argc, char **argv)
{
  bool inTurn = argc == 5 && std::strcmp(argv[4], "--in-turn") == 0;
  if (argc != 4 && !inTurn) {
    std::fputs("usage: threads-host FILE THREADS CALLS [--in-turn]\n", stderr);
    return 2;
  }
  int count = std::atoi(argv[2]);
  long calls = std::atol(argv[3]);
  std::vector<char> ok(static_cast<size_t>(count), 0);
  if (inTurn) {
    for (int i = 0; i < count; i++)
      ok[static_cast<size_t>(i)] = runState(argv[1], i + 1, calls);
  }
  else {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; i++)
      threads.emplace_back([&, i] { ok[static_cast<size_t>(i)] = runState(argv[1], i + 1, calls); });
    for (std::thread &thread : threads)
      thread.join();
  }
  int failed = 0;
  for (char each : ok)
    failed += !each;
  std::printf("threads-host: %d of %d states ran their script\n", count - failed, count);
  return failed == 0 ? 0 : 1;
}

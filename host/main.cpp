/*
** vantor-run: a Lua 5.1 host that drives the Vantor module as the
** application does. It hands its Lua state to Init, loads the module with
** require "lib.Vantor" from the folder it was built or installed in, and
** calls userMain in a tick loop, or runs a Lua host script that does. It
** times every userMain call and ends with a summary on standard error.
*/

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "LuaVersions.h"

#include "calls.h"
#include "clock.h"
#include "debugger.h"
#include "errors.h"
#include "options.h"
#include "output.h"
#include "platform.h"
#include "report.h"
#include "signals.h"
#include "status.h"
#include "summary.h"
#include "time_limit.h"
#include "trace.h"
#include "vantor_run.h"
#include "watch.h"


/* --- the end of the run ------------------------------------------------------ */

static int exitStatus = -1;  /* set when the run ends as main returns */


/* The summary at exit: after main's return, the module's own exit handler
** has run before this one, printing (and so counting) the error the last
** call left pending and flushing Python's output, so the summary comes
** last. The status stays -1 when the program ended the process itself,
** from a thread of its own. */
static void endAtExit()
{
  if (exitStatus >= 0)
    pendingPrinted();
  std::fflush(stdout);
  int status = endRun(exitStatus, false);
  if (exitStatus >= 0 && status != exitStatus) {
    std::fflush(nullptr);
    exitNow(status);
  }
}


/* --- the Lua side ------------------------------------------------------------ */

/* The folder that holds lib/Vantor: the parent of the library's own. */
static std::string moduleRoot()
{
  std::string path = moduleFile();
  for (int level = 0; level < 2; level++) {
    std::string::size_type slash = path.find_last_of("/\\");
    path = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  }
  return path;
}


/* The message handler: the message with a traceback, or the message as
** it is where that cannot be had (a message that is no string, a script
** that took debug or debug.traceback away). */
static int traceback(lua_State *L)
{
  if (!lua_isstring(L, 1))
    return 1;
  lua_getglobal(L, "debug");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "traceback");
    if (lua_isfunction(L, -1)) {
      lua_pushvalue(L, 1);
      lua_pushinteger(L, 2);
      lua_call(L, 2, 1);
      return 1;
    }
  }
  lua_settop(L, 1);
  return 1;
}


/* Says what went wrong, if anything. */
static bool luaSucceeded(lua_State *L, int status)
{
  if (status == 0)
    return true;
  const char *message = lua_tostring(L, -1);
  std::fprintf(stderr, "vantor-run: %s\n", message != nullptr ? message : "(error object is not a string)");
  lua_pop(L, 1);
  return false;
}


static bool protectedCall(lua_State *L, int args, int results = 0)
{
  int base = lua_gettop(L) - args;
  lua_pushcfunction(L, traceback);
  lua_insert(L, base);
  int status = lua_pcall(L, args, results, base);
  lua_remove(L, base);
  return luaSucceeded(L, status);
}


/* LUA_INIT runs first, as in the stock interpreter: "@file" or a chunk. */
static bool runLuaInit(lua_State *L)
{
  const char *init = std::getenv("LUA_INIT");
  if (init == nullptr)
    return true;
  int status = init[0] == '@' ? luaL_loadfile(L, init + 1)
                              : luaL_loadbuffer(L, init, std::strlen(init), "=LUA_INIT");
  return luaSucceeded(L, status) && protectedCall(L, 0);
}


static bool setModulePath(lua_State *L)
{
  std::string chunk = "package.cpath = ... .. package.cpath";
  std::string path = moduleRoot() + "/?" + MODULE_SUFFIX + ";";
  if (!luaSucceeded(L, luaL_loadbuffer(L, chunk.c_str(), chunk.size(), "=cpath")))
    return false;
  lua_pushstring(L, path.c_str());
  return protectedCall(L, 1);
}


/* userMain as the module has it, with each call timed and recorded; the
** time stopped at a debugger's prompt is not the call's. */
/* The runner's own Python work between calls (the pending error it looks
** at, a reload, the trace) runs on its one host thread: that thread keeps
** the interpreter's lock between calls, from the call that starts it on. */
static void holdInterpreter()
{
  static HoldFunction hold = moduleHold();
  if (hold != nullptr)
    hold();
}


static int timedUserMain(lua_State *L)
{
  static int depth = 0;  /* a call that the program makes from inside one */
  holdWhileEnding();
  if (depth == 0)
    reloadIfChanged();
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  CallStart start = callStarts(USER_MAIN);
  depth++;
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  holdInterpreter();
  depth--;
  callEnds(start);
  keepSignalHandlers();
  return lua_gettop(L);
}


/* require "lib.Vantor" and put the timed userMain into its table, where
** the host script finds it; leaves the timed function on the stack. */
static bool loadModule(lua_State *L)
{
  lua_getglobal(L, "require");
  lua_pushstring(L, "lib.Vantor");
  if (!protectedCall(L, 1, 1))
    return false;
  lua_getfield(L, -1, "userMain");
  lua_pushcclosure(L, timedUserMain, 1);
  lua_pushvalue(L, -1);
  lua_setfield(L, -3, "userMain");
  lua_remove(L, -2);
  return true;
}


static bool runTicks(lua_State *L, const Options &options, uint64_t budgetNs)
{
  int timed = lua_gettop(L);
  int64_t period = static_cast<int64_t>(budgetNs);
  int64_t start = clockNs(), next = start;
  int64_t stop = options.secondsNs >= 0 ? start + options.secondsNs : 0;
  for (long tick = 0; options.ticks < 0 || tick < options.ticks; tick++) {
    if (period != 0) {
      int64_t now = clockNs();
      if (next > now)
        sleepBetweenCalls(next - now);
      next += period;
      now = clockNs();
      if (next < now)
        next = now;  /* late: start the next tick at once, no burst */
    }
    if (stop != 0 && clockNs() >= stop)
      break;
    lua_pushvalue(L, timed);
    if (!protectedCall(L, 0) || debuggerFailed())
      return false;
  }
  return true;
}


/* A key or a value as the line about a result that is none shows it:
** short, on one line. */
static std::string shown(lua_State *L, int index)
{
  if (lua_type(L, index) == LUA_TSTRING) {
    std::string text = lua_tostring(L, index);
    if (text.size() > 40)
      text = text.substr(0, 40) + "...";
    for (char &c : text)
      if (static_cast<unsigned char>(c) < 0x20)
        c = '?';
    return "\"" + text + "\"";
  }
  if (lua_type(L, index) == LUA_TNUMBER) {
    char text[32];
    std::snprintf(text, sizeof text, "%.14g", static_cast<double>(lua_tonumber(L, index)));
    return text;
  }
  return std::string("a ") + luaL_typename(L, index);
}


/* The host script's result, on the top of the stack: a table of named
** finite numbers is the run's; nothing is none; anything else is none
** too, said in one line. */
static void takeScriptResult(lua_State *L)
{
  int at = lua_gettop(L);
  if (lua_isnil(L, at))
    return;
  std::string problem;
  std::vector<ResultField> fields;
  if (!lua_istable(L, at))
    problem = "is " + shown(L, at) + ", not a table";
  lua_pushnil(L);
  while (problem.empty() && lua_next(L, at) != 0) {
    if (lua_type(L, -2) != LUA_TSTRING)
      problem = "has the key " + shown(L, -2) + ", not a name";
    else if (lua_type(L, -1) != LUA_TNUMBER)
      problem = "has " + shown(L, -1) + " for " + shown(L, -2) + ", not a number";
    else if (!std::isfinite(static_cast<double>(lua_tonumber(L, -1))))
      problem = "has " + shown(L, -1) + " for " + shown(L, -2) + ", not a finite number";
    else {
      char number[32];
      auto written = std::to_chars(number, number + sizeof number,
                                   static_cast<double>(lua_tonumber(L, -1)));
      size_t length;
      const char *name = lua_tolstring(L, -2, &length);
      fields.push_back({std::string(name, length), std::string(number, written.ptr)});
    }
    lua_pop(L, 1);
  }
  lua_settop(L, at);
  if (!problem.empty()) {
    std::fprintf(stderr, "vantor-run: the script's result %s: the run has no result\n",
                 problem.c_str());
    return;
  }
  std::sort(fields.begin(), fields.end(),
            [](const ResultField &a, const ResultField &b) { return a.name < b.name; });
  resultIs(std::move(fields));
}


static bool runScript(lua_State *L, const Options &options)
{
  lua_createtable(L, options.scriptArgs, 1);
  lua_pushstring(L, options.script);
  lua_rawseti(L, -2, 0);
  for (int i = 0; i < options.scriptArgs; i++) {
    lua_pushstring(L, options.scriptArgv[i]);
    lua_rawseti(L, -2, i + 1);
  }
  lua_setglobal(L, "arg");
  if (!luaSucceeded(L, luaL_loadfile(L, options.script)))
    return false;
  for (int i = 0; i < options.scriptArgs; i++)
    lua_pushstring(L, options.scriptArgv[i]);
  if (!protectedCall(L, options.scriptArgs, 1))
    return false;
  takeScriptResult(L);
  return true;
}


/* --- setting out ----------------------------------------------------------------- */

/* Core as Python would import it: a module, a package or a compiled
** module in the folder. */
static bool holdsCore(const std::filesystem::path &folder)
{
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    auto endsWith = [&](const char *tail) {
      size_t size = std::strlen(tail);
      return name.size() >= size && name.compare(name.size() - size, size, tail) == 0;
    };
    if (name == "Core.py" || name == "Core.pyc")
      return true;
    if (name.rfind("Core.", 0) == 0 && (endsWith(".so") || endsWith(".pyd")))
      return true;
    if (name == "Core" && (std::filesystem::exists(entry.path() / "__init__.py", error) ||
                           std::filesystem::exists(entry.path() / "__init__.pyc", error)))
      return true;
  }
  return false;
}


/* The files of the summary, the trace and the page. */
static OutputFile jsonFile, traceFile, pageFile;


/* Acts on the options that touch the world: the directory, the package,
** the files of the summary, the trace and the report, whose times count
** from startNs. Returns 0, or the exit status after saying why. */
static int setOut(const Options &options, int argc, char **argv, int64_t startNs)
{
  if (options.dir != nullptr && !changeDirectory(options.dir))
    return badArgument(std::string("no such directory: ") + options.dir);
  /* A host script may set up its own package; the loop needs one here. */
  std::error_code error;
  std::filesystem::path cwd = std::filesystem::current_path(error);
  std::filesystem::path ai = cwd / "AI", lib = cwd.parent_path() / "lib";
  if (options.script == nullptr && !holdsCore(ai) && !holdsCore(lib))
    return badArgument("no Core (module, package or compiled module) in " + ai.string() +
                       " or in " + lib.string());
  if (options.debugpyPort != 0 && !debugpyPossible())
    return badArgument("--debugpy needs a runner built against Python 3.8 or later");
  jsonFile.option = "--json";
  jsonFile.given = options.json;
  traceFile.option = "--trace";
  traceFile.given = options.trace;
  pageFile.option = "--report";
  pageFile.given = options.report;
  OutputFile *const files[] = {&jsonFile, &traceFile, &pageFile};
  std::string why;
  if (!openOutputs(files, 3, &why))
    return badArgument(why);
  if (jsonFile.isOpen())
    openJson(&jsonFile);
  if (traceFile.isOpen())
    openTrace(&traceFile, options.tracePython, startNs);
  if (pageFile.isOpen())
    openReport(&pageFile, argc, argv);
  return 0;
}


int main(int argc, char **argv)
{
  startOutputs();
  Options options;
  int status = parseOptions(argc, argv, &options);
  if (status == 0 && options.help) {
    printHelp();
    return 0;
  }
  if (status == 0 && !prepareRunnerModule()) {
    std::fputs("vantor-run: the interpreter cannot take vantor_run as a built-in module\n", stderr);
    status = 1;
  }
  int64_t startNs = clockNs();
  if (status == 0)
    status = setOut(options, argc, argv, startNs);
  if (status != 0)
    return status;
  uint64_t budgetNs = static_cast<uint64_t>(options.budgetNs);
  uint64_t limitNs = static_cast<uint64_t>(options.limitNs);
  startRun(startNs, budgetNs, limitNs);
  std::atexit(endAtExit);  /* before Init, so after the module's own */
  startEndingBySignals();
  startCountingErrors();
  prepareDebugger(static_cast<int>(options.debugpyPort), options.debugpyWait);
  if (limitNs != 0)
    startTimeLimit(limitNs);
  if (options.watch)
    startWatch();
  showStatus();

  lua_State *L = luaL_newstate();
  if (L == nullptr) {
    std::fputs("vantor-run: cannot create a Lua state\n", stderr);
    return 1;
  }
  luaL_openlibs(L);
  traceLua(L);
  bool ok = setModulePath(L) && runLuaInit(L);
  if (ok && options.init) {
    InitFunction init = moduleInit();
    ok = init != nullptr;
    if (ok) {
      CallStart start = callStarts(START_UP);
      init(L);
      holdInterpreter();
      callEnds(start);
      keepSignalHandlers();
    }
    else
      std::fprintf(stderr, "vantor-run: cannot load %s\n", moduleFile().c_str());
  }
  ok = ok && !debuggerFailed() && loadModule(L);
  if (ok)
    ok = options.script != nullptr ? runScript(L, options) : runTicks(L, options, budgetNs);

  exitStatus = !ok ? 1 : options.strict && pythonErrors() > 0 ? 1 : 0;
  lua_close(L);
  return exitStatus;
}

/*
** vantor-run: a Lua 5.1 host that drives the Vantor module as the
** application does. It hands its Lua state to Init, loads the module with
** require "lib.Vantor" from the folder it was built or installed in, and
** calls userMain in a tick loop, or runs a Lua host script that does. It
** times every userMain call and ends with a summary on standard error.
*/

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>

#include <lua.hpp>

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#include <windows.h>
#define chdir _chdir
#define MODULE_SUFFIX ".dll"
__declspec(dllimport) void Init(lua_State *L);
#else
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <unistd.h>
#define MODULE_SUFFIX ".so"
void Init(lua_State *L);
#endif


static const char *USAGE =
  "usage: vantor-run [OPTION...] [--script FILE [ARG...]]\n";

static const char *HELP =
  "Runs the Python package in the folder AI under the working directory as a\n"
  "Lua 5.1 host does: hands the Lua state to Init, loads the Vantor module\n"
  "(require \"lib.Vantor\") and calls Vantor.userMain in a tick loop, timing\n"
  "every call. A summary goes to standard error at the end.\n"
  "\n"
  "  -C DIR         start in DIR instead of the current directory\n"
  "  --ticks N      make N calls, then stop\n"
  "  --seconds S    make calls for S seconds, then stop\n"
  "  --hz R         pace the calls at R a second; a call that takes longer than\n"
  "                 1/R counts as an overrun (unpaced when not given)\n"
  "  --no-init      leave start-up to the first userMain call, as a plain Lua\n"
  "                 host does\n"
  "  --json FILE    also write the summary to FILE as JSON\n"
  "  --strict       exit with status 1 when any Python error was reported\n"
  "  --script FILE  run the Lua host script FILE, with Vantor loaded, instead of\n"
  "                 the loop, timing every userMain call it makes; the ARGs after\n"
  "                 it go to the script\n"
  "  -h, --help     show this help\n"
  "\n"
  "With neither --ticks nor --seconds the loop runs until Ctrl-C. On a terminal\n"
  "a status line at its foot shows the calls so far, their p99 and the overruns.\n"
  "\n"
  "Exit status: 0 when the run ended as asked; 1 when a Python error was reported\n"
  "and --strict was given, or the host script failed; 2 for bad arguments;\n"
  "130 when Ctrl-C ended the run.\n";


/* --- timing -------------------------------------------------------------- */

/* Durations in nanoseconds, kept in a histogram whose buckets are at most
** 1/128 of their value wide: percentiles come out within 1% without
** keeping every sample, and a signal handler can read them as they are. */
enum { EXACT = 256, SUB = 128, BUCKETS = EXACT + (64 - 8) * SUB };

static struct {
  uint64_t calls, totalNs, maxNs, overruns;
  uint64_t buckets[BUCKETS];
} stats;

static uint64_t budgetNs = 0;  /* 0: unpaced */
static uint64_t pythonErrors = 0;
static bool errorPending = false;  /* the last call left a Python error */
static int64_t runStartNs = 0;
static int jsonFile = -1;


static int64_t clockNs()
{
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}


static int bucketOf(uint64_t ns)
{
  if (ns < EXACT)
    return static_cast<int>(ns);
  int exponent = 8;
  while (exponent < 63 && (ns >> (exponent + 1)) != 0)
    exponent++;
  return EXACT + (exponent - 8) * SUB + static_cast<int>((ns >> (exponent - 7)) - SUB);
}


static uint64_t bucketTop(int bucket)
{
  if (bucket < EXACT)
    return static_cast<uint64_t>(bucket);
  int exponent = 8 + (bucket - EXACT) / SUB;
  uint64_t top = SUB + (bucket - EXACT) % SUB;
  return ((top + 1) << (exponent - 7)) - 1;
}


static void record(uint64_t ns)
{
  stats.buckets[bucketOf(ns)]++;
  stats.totalNs += ns;
  if (ns > stats.maxNs)
    stats.maxNs = ns;
  if (budgetNs != 0 && ns > budgetNs)
    stats.overruns++;
  stats.calls++;
}


static uint64_t percentile(int percent)
{
  uint64_t rank = (stats.calls * percent + 99) / 100, seen = 0;
  for (int bucket = 0; bucket < BUCKETS; bucket++) {
    seen += stats.buckets[bucket];
    if (seen >= rank && seen > 0) {
      uint64_t top = bucketTop(bucket);
      return top < stats.maxNs ? top : stats.maxNs;
    }
  }
  return stats.maxNs;
}


/* --- output that a signal handler may write ------------------------------ */

/* Plain formatting into a fixed buffer, written with write(): no stdio,
** no allocation, so the Ctrl-C handler can use it too. */
struct Text {
  char data[1024];
  size_t size = 0;

  Text &add(const char *text)
  {
    while (*text != '\0' && size < sizeof data)
      data[size++] = *text++;
    return *this;
  }

  Text &number(uint64_t value)
  {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0 && size < sizeof data)
      data[size++] = digits[--count];
    return *this;
  }

  /* value / 10^places, with that many decimals */
  Text &fixed(uint64_t value, int places)
  {
    uint64_t scale = 1;
    for (int i = 0; i < places; i++)
      scale *= 10;
    number(value / scale);
    add(".");
    uint64_t rest = value % scale;
    for (uint64_t digit = scale / 10; digit > 0; digit /= 10) {
      char one[2] = {static_cast<char>('0' + rest / digit % 10), '\0'};
      add(one);
    }
    return *this;
  }

  Text &millis(uint64_t ns) { return fixed((ns + 500) / 1000, 3); }
};


static void put(int fd, const Text &text)
{
  size_t done = 0;
  while (done < text.size) {
#if defined(_WIN32)
    int wrote = _write(fd, text.data + done, static_cast<unsigned>(text.size - done));
#else
    ssize_t wrote = write(fd, text.data + done, text.size - done);
#endif
    if (wrote <= 0)
      return;
    done += static_cast<size_t>(wrote);
  }
}


/* --- the status line ----------------------------------------------------- */

/* Kept on the terminal's last row, below a scrolling region that the
** program's own output uses, so that neither overwrites the other. */
static int statusRows = 0;  /* the terminal's rows while it is shown */
static int statusColumns = 0;
static int64_t statusDrawnNs = 0;


static bool terminalSize(int *rows, int *columns)
{
#if defined(_WIN32)
  (void)rows;
  (void)columns;
  return false;
#else
  struct winsize size;
  if (!isatty(2) || ioctl(2, TIOCGWINSZ, &size) != 0 || size.ws_row < 2 || size.ws_col < 2)
    return false;
  *rows = size.ws_row;
  *columns = size.ws_col;
  return true;
#endif
}


static void setScrollRegion(Text &text, int rows)
{
  text.add("\0337\033[1;").number(static_cast<uint64_t>(rows - 1)).add("r\0338");
}


static void showStatus()
{
  if (!terminalSize(&statusRows, &statusColumns))
    return;
  /* make room when the cursor is on the last row, and keep it in the region */
  Text text;
  text.add("\n");
  setScrollRegion(text, statusRows);
  text.add("\033[1A");
  put(2, text);
}


static void drawStatus(int64_t now)
{
  if (statusRows == 0)
    return;
  statusDrawnNs = now;
  int rows = statusRows;
  Text text;
  if (terminalSize(&rows, &statusColumns) && rows != statusRows) {
    statusRows = rows;
    setScrollRegion(text, rows);
  }
  Text line;
  line.add("vantor-run: ").number(stats.calls).add(stats.calls == 1 ? " call" : " calls");
  if (stats.calls > 0)
    line.add(", p99 ").millis(percentile(99)).add(" ms");
  if (budgetNs != 0)
    line.add(", ").number(stats.overruns).add(" overruns");
  if (line.size > static_cast<size_t>(statusColumns - 1))
    line.size = static_cast<size_t>(statusColumns - 1);
  text.add("\0337\033[").number(static_cast<uint64_t>(statusRows)).add(";1H");
  text.add("\033[2K");
  for (size_t i = 0; i < line.size && text.size < sizeof text.data; i++)
    text.data[text.size++] = line.data[i];
  text.add("\0338");
  put(2, text);
}


static void hideStatus()
{
  if (statusRows == 0)
    return;
  Text text;
  text.add("\0337\033[").number(static_cast<uint64_t>(statusRows)).add(";1H\033[2K\033[r\0338");
  put(2, text);
  statusRows = 0;
}


/* --- the summary ----------------------------------------------------------- */

static void jsonMillis(Text &text, const char *name, uint64_t ns)
{
  text.add(", \"").add(name).add("\": ");
  if (stats.calls == 0)
    text.add("null");
  else
    text.fixed(ns, 6);
}


static void writeJson(int status, bool interrupted, uint64_t errors)
{
  if (jsonFile < 0)
    return;
  Text text;
  text.add("{\"calls\": ").number(stats.calls);
  jsonMillis(text, "mean_ms", stats.calls != 0 ? stats.totalNs / stats.calls : 0);
  jsonMillis(text, "p50_ms", percentile(50));
  jsonMillis(text, "p95_ms", percentile(95));
  jsonMillis(text, "p99_ms", percentile(99));
  jsonMillis(text, "max_ms", stats.maxNs);
  text.add(", \"budget_ms\": ");
  if (budgetNs != 0)
    text.fixed(budgetNs, 6);
  else
    text.add("null");
  text.add(", \"overruns\": ").number(stats.overruns);
  text.add(", \"python_errors\": ").number(errors);
  text.add(", \"elapsed_s\": ").fixed(static_cast<uint64_t>(clockNs() - runStartNs) / 1000, 6);
  text.add(", \"interrupted\": ").add(interrupted ? "true" : "false");
  text.add(", \"exit_status\": ");
  if (status >= 0)
    text.number(static_cast<uint64_t>(status));
  else
    text.add("null");
  text.add("}\n");
  put(jsonFile, text);
#if defined(_WIN32)
  _close(jsonFile);
#else
  close(jsonFile);
#endif
  jsonFile = -1;
}


static bool summarized = false;
static int exitStatus = -1;  /* set when the run ends as main returns */


/* One line, the last of the run on standard error; status is -1 when the
** program ended the process itself. */
static void summarize(int status, bool interrupted)
{
  summarized = true;
  uint64_t errors = pythonErrors + (errorPending ? 1 : 0);
  bool onTerminal = statusRows != 0;
  hideStatus();
  Text text;
  if (interrupted && onTerminal)
    text.add("\n");  /* past the ^C that the terminal echoed */
  text.add("vantor-run: ").number(stats.calls).add(stats.calls == 1 ? " call" : " calls");
  if (stats.calls > 0) {
    text.add(", mean ").millis(stats.totalNs / stats.calls);
    text.add(" ms, p50 ").millis(percentile(50));
    text.add(" ms, p95 ").millis(percentile(95));
    text.add(" ms, p99 ").millis(percentile(99));
    text.add(" ms, max ").millis(stats.maxNs).add(" ms");
  }
  if (budgetNs != 0)
    text.add("; ").number(stats.overruns).add(" overruns of ").millis(budgetNs).add(" ms");
  text.add("; ").number(errors).add(errors == 1 ? " Python error" : " Python errors");
  if (interrupted)
    text.add("; interrupted");
  text.add("\n");
  put(2, text);
  writeJson(status, interrupted, errors);
}


/* The summary at exit: after main's return, the module's own exit handler
** has run before this one, printing (and so counting) the error the last
** call left pending and flushing Python's output, so the summary comes
** last. The status stays -1 when the program ended the process itself,
** from a thread of its own. */
static void summarizeAtExit()
{
  if (summarized)
    return;
  if (exitStatus >= 0)
    errorPending = false;
  std::fflush(stdout);
  summarize(exitStatus, false);
}


/* Ctrl-C: the summary and out, at once, wherever the run is. */
static void interrupt(int)
{
  if (!summarized)
    summarize(130, true);
  _Exit(130);
}


/* Installed before the interpreter starts, which then leaves SIGINT
** alone; set again after every call in case the program took it. */
static void keepInterrupt()
{
#if defined(_WIN32)
  std::signal(SIGINT, interrupt);
#else
  struct sigaction action;
  if (sigaction(SIGINT, nullptr, &action) == 0 && action.sa_handler == interrupt)
    return;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
#endif
}


/* --- counting Python errors ------------------------------------------------ */

/* Every report of an error goes through PyErr_Print*, which raises this
** audit event before it calls sys.excepthook, whatever the hook is. */
#if PY_VERSION_HEX >= 0x03080000
static int countErrors(const char *event, PyObject *, void *)
{
  if (std::strcmp(event, "sys.excepthook") == 0)
    pythonErrors++;
  return 0;
}

static void watchErrors()
{
  PySys_AddAuditHook(countErrors, nullptr);
}

static void watchInterpreter()
{
}
#else
/* No audit hooks before 3.8: wrap sys.excepthook once the interpreter is
** up, chaining to the hook that was there. */
static PyObject *previousHook = nullptr;

static PyObject *countingHook(PyObject *, PyObject *args)
{
  pythonErrors++;
  return PyObject_CallObject(previousHook, args);
}

static PyMethodDef countingHookDef = {"excepthook", countingHook, METH_VARARGS, nullptr};

static void watchErrors()
{
}

static void watchInterpreter()
{
  if (previousHook != nullptr || !Py_IsInitialized())
    return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);  /* the program's error stays pending */
  previousHook = PySys_GetObject("excepthook");  /* borrowed */
  Py_XINCREF(previousHook);
  PyObject *hook = PyCFunction_New(&countingHookDef, nullptr);
  if (previousHook == nullptr || hook == nullptr || PySys_SetObject("excepthook", hook) != 0)
    PyErr_Clear();
  Py_XDECREF(hook);
  PyErr_Restore(type, value, traceback);
}
#endif


static bool systemExitPending()
{
  return PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_SystemExit);
}


/* After a call: is a Python error left for the next one to print? A
** pending SystemExit is no error report. */
static void checkPending()
{
  watchInterpreter();
  errorPending = Py_IsInitialized() && PyErr_Occurred() != nullptr && !systemExitPending();
}


/* --- the Lua side ------------------------------------------------------------ */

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


static bool protectedCall(lua_State *L, int args, int results = 0)
{
  int base = lua_gettop(L) - args;
  lua_pushcfunction(L, traceback);
  lua_insert(L, base);
  int status = lua_pcall(L, args, results, base);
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


/* userMain as the module has it, with the time of each call taken. */
static int timedUserMain(lua_State *L)
{
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  errorPending = false;  /* this call prints it */
  int64_t begin = clockNs();
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  int64_t end = clockNs();
  record(static_cast<uint64_t>(end - begin));
  checkPending();
  keepInterrupt();
  if (end - statusDrawnNs >= 100000000)
    drawStatus(end);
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


struct Options {
  const char *dir = nullptr;
  const char *script = nullptr;
  const char *json = nullptr;
  bool init = true;
  bool strict = false;
  long ticks = -1;  /* -1: no limit */
  double seconds = -1;
  double hz = 0;
  int scriptArgs = 0;
  char **scriptArgv = nullptr;
};


static bool runTicks(lua_State *L, const Options &options)
{
  int timed = lua_gettop(L);
  int64_t period = budgetNs != 0 ? static_cast<int64_t>(budgetNs) : 0;
  int64_t start = clockNs(), next = start;
  int64_t stop = options.seconds >= 0 ? start + static_cast<int64_t>(options.seconds * 1e9) : 0;
  for (long tick = 0; options.ticks < 0 || tick < options.ticks; tick++) {
    if (period != 0) {
      int64_t now = clockNs();
      if (next > now)
        std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
      next += period;
      now = clockNs();
      if (next < now)
        next = now;  /* late: start the next tick at once, no burst */
    }
    if (stop != 0 && clockNs() >= stop)
      break;
    lua_pushvalue(L, timed);
    if (!protectedCall(L, 0))
      return false;
  }
  return true;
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
  if (!report(L, luaL_loadfile(L, options.script)))
    return false;
  for (int i = 0; i < options.scriptArgs; i++)
    lua_pushstring(L, options.scriptArgv[i]);
  return protectedCall(L, options.scriptArgs);
}


/* --- arguments ---------------------------------------------------------------- */

static int badArgument(const std::string &message)
{
  std::fprintf(stderr, "vantor-run: %s\n", message.c_str());
  return 2;
}


static bool parseCount(const char *text, long *count)
{
  char *end;
  errno = 0;
  *count = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && *count >= 0 && errno == 0;
}


static bool parseReal(const char *text, double *value)
{
  char *end;
  *value = std::strtod(text, &end);
  return *text != '\0' && *end == '\0' && *value >= 0 && *value < 1e9;
}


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


/* Returns 0, or the exit status for bad arguments after saying why. */
static int parseArguments(int argc, char **argv, Options *options)
{
  int i = 1;
  for (; i < argc && options->script == nullptr; i++) {
    std::string option = argv[i];
    bool takesValue = option == "-C" || option == "--ticks" || option == "--seconds" ||
                      option == "--hz" || option == "--json" || option == "--script";
    if (takesValue && i + 1 >= argc)
      return badArgument(option + " needs a value");
    const char *value = takesValue ? argv[++i] : nullptr;
    if (option == "-h" || option == "--help") {
      std::fputs(USAGE, stdout);
      std::fputs(HELP, stdout);
      std::exit(0);
    }
    else if (option == "-C")
      options->dir = value;
    else if (option == "--no-init")
      options->init = false;
    else if (option == "--strict")
      options->strict = true;
    else if (option == "--json")
      options->json = value;
    else if (option == "--script")
      options->script = value;
    else if (option == "--ticks") {
      if (!parseCount(value, &options->ticks))
        return badArgument("--ticks needs a whole number of calls, not '" + std::string(value) + "'");
    }
    else if (option == "--seconds") {
      if (!parseReal(value, &options->seconds))
        return badArgument("--seconds needs a number of seconds, not '" + std::string(value) + "'");
    }
    else if (option == "--hz") {
      if (!parseReal(value, &options->hz) || options->hz <= 0)
        return badArgument("--hz needs a rate above 0, not '" + std::string(value) + "'");
    }
    else
      return badArgument("unknown option '" + option + "' (see vantor-run --help)");
  }
  options->scriptArgs = argc - i;
  options->scriptArgv = argv + i;
  if (options->ticks >= 0 && options->seconds >= 0)
    return badArgument("give --ticks or --seconds, not both");
  if (options->script != nullptr && (options->ticks >= 0 || options->seconds >= 0 || options->hz > 0))
    return badArgument("--script runs instead of the loop: no --ticks, --seconds or --hz with it");

  if (options->dir != nullptr && chdir(options->dir) != 0)
    return badArgument(std::string("no such directory: ") + options->dir);
  /* A host script may set up its own package; the loop needs one here. */
  std::error_code error;
  std::filesystem::path cwd = std::filesystem::current_path(error);
  if (options->script == nullptr && !holdsCore(cwd / "AI") && !holdsCore(cwd / ".." / "lib"))
    return badArgument("no Core (module, package or compiled module) in " + (cwd / "AI").string() +
                       " or in the lib folder beside it");
  if (options->json != nullptr) {
#if defined(_WIN32)
    jsonFile = _open(options->json, _O_WRONLY | _O_CREAT | _O_TRUNC, 0644);
#else
    jsonFile = open(options->json, O_WRONLY | O_CREAT | O_TRUNC, 0644);
#endif
    if (jsonFile < 0)
      return badArgument(std::string("cannot write ") + options->json + ": " + std::strerror(errno));
  }
  return 0;
}


int main(int argc, char **argv)
{
  Options options;
  int status = parseArguments(argc, argv, &options);
  if (status != 0)
    return status;
  if (options.hz > 0)
    budgetNs = static_cast<uint64_t>(1e9 / options.hz + 0.5);
  runStartNs = clockNs();
  std::atexit(summarizeAtExit);  /* before Init, so after the module's own */
  keepInterrupt();
  watchErrors();
  showStatus();

  lua_State *L = luaL_newstate();
  if (L == nullptr) {
    std::fputs("vantor-run: cannot create a Lua state\n", stderr);
    return 1;
  }
  luaL_openlibs(L);
  bool ok = setModulePath(L) && runLuaInit(L);
  if (ok && options.init) {
    Init(L);
    checkPending();
    keepInterrupt();
  }
  ok = ok && loadModule(L);
  if (ok)
    ok = options.script != nullptr ? runScript(L, options) : runTicks(L, options);

  exitStatus = !ok ? 1 : options.strict && pythonErrors + errorPending > 0 ? 1 : 0;
  lua_close(L);
  return exitStatus;
}

/*
** The trace: events in Chrome's trace-event JSON (the object form, its
** events in "traceEvents"), complete events ("ph": "X") on one thread,
** times in microseconds from the start of the run.
*/

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#if PY_VERSION_HEX < 0x030B0000
#include <frameobject.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>

#include "LuaVersions.h"

#include "trace.h"

#include "clock.h"
#include "out.h"
#include "run.h"

namespace {

enum Kind { USER_MAIN, PYTHON, NATIVE, LUA, STARTUP };

/* What is running now, outermost first: userMain calls, and inside them
** the functions that --trace-python follows. */
struct Frame {
  int64_t startNs;
  const void *id;  /* the Lua function, to match its return */
  Kind kind;
  unsigned short nameSize;
  char name[160];  /* as the program has it, escaped when written */
};

enum { DEPTH = 256, FLUSH_EVERY_MS = 50 };

Out out;
Frame frames[DEPTH];
std::atomic<int> depth{0};
int skipped = 0;  /* Python calls deeper than DEPTH, not traced */
int64_t runStartNs = 0;
bool python = false, profiling = false;
bool ending = false;  /* the innermost call has returned, its event not yet written */
std::thread::id host;

/* A writer that is part-way through an event makes the closer wait; the
** closer sees what was written up to the last whole event. */
std::atomic<bool> closed{false}, busy{false};
thread_local bool busyHere = false;

const char *const CATEGORY[] = {"call", "python", "python-native", "lua", "start-up"};


void emit(const Text &piece)
{
  if (!runnerProcess())
    return;  /* a forked child's: the parent's file is not its own */
  busy.store(true);
  busyHere = true;
  if (!closed.load())
    out.put(piece);
  busy.store(false);
  busyHere = false;
}


void timestamp(Text &piece, int64_t ns)
{
  piece.thousandths(static_cast<uint64_t>(ns > runStartNs ? ns - runStartNs : 0));
}


/* ,{"name":NAME,"cat":CAT,"ph":"X","ts":T,"dur":D,"pid":1,"tid":1 -- the
** caller adds its arguments, if any, and the closing brace */
void begin(Text &piece, const Frame &frame, int64_t endNs)
{
  piece.add(",\n{\"name\":\"");
  if (frame.kind == USER_MAIN)
    piece.add("userMain");
  else
    piece.json(frame.name, frame.nameSize);
  piece.add("\",\"cat\":\"").add(CATEGORY[frame.kind]).add("\",\"ph\":\"X\",\"ts\":");
  timestamp(piece, frame.startNs);
  piece.add(",\"dur\":").thousandths(static_cast<uint64_t>(endNs > frame.startNs ? endNs - frame.startNs : 0));
  piece.add(",\"pid\":1,\"tid\":1");
}


Frame *push(Kind kind, int64_t startNs, const void *id)
{
  int at = depth.load();
  if (at >= DEPTH)
    return nullptr;
  Frame &frame = frames[at];
  frame.startNs = startNs;
  frame.kind = kind;
  frame.id = id;
  frame.nameSize = 0;
  depth.store(at + 1);
  return &frame;
}


void name(Frame *frame, const char *text, size_t size)
{
  size_t room = sizeof frame->name - frame->nameSize;
  if (size > room)
    size = room;
  std::memcpy(frame->name + frame->nameSize, text, size);
  frame->nameSize = static_cast<unsigned short>(frame->nameSize + size);
}


void name(Frame *frame, const char *text)
{
  name(frame, text, std::strlen(text));
}


void name(Frame *frame, PyObject *text)
{
  Py_ssize_t size = 0;
  const char *utf8 = text != nullptr && PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size)
                                                              : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    name(frame, "?");
  }
  else
    name(frame, utf8, static_cast<size_t>(size));
}


void nameNumber(Frame *frame, long value)
{
  Text piece;
  piece.number(static_cast<uint64_t>(value < 0 ? 0 : value));
  name(frame, piece.data, piece.size);
}


/* Ends the innermost frame, which a function's return closes. */
void pop(int64_t endNs)
{
  int at = depth.load() - 1;
  if (at < 0)
    return;
  Text piece;
  begin(piece, frames[at], endNs);
  piece.add("}");
  depth.store(at);
  emit(piece);
}


Kind top()
{
  int at = depth.load() - 1;
  return at >= 0 ? frames[at].kind : USER_MAIN;
}


/* Lua frames that an error unwound, which have no return of their own. */
void unwindLua(int64_t endNs)
{
  while (top() == LUA)
    pop(endNs);
}


/* --- Python functions ------------------------------------------------------ */

void namePython(Frame *frame, PyFrameObject *pyFrame)
{
#if PY_VERSION_HEX >= 0x03090000
  PyCodeObject *code = PyFrame_GetCode(pyFrame);
#else
  PyCodeObject *code = pyFrame->f_code;
#endif
#if PY_VERSION_HEX >= 0x030B0000
  name(frame, code->co_qualname);
#else
  name(frame, code->co_name);
#endif
  name(frame, " (");
  Py_ssize_t size = 0;
  const char *file = PyUnicode_AsUTF8AndSize(code->co_filename, &size);
  if (file == nullptr) {
    PyErr_Clear();
    name(frame, "?");
  }
  else {
    const char *base = file + size;
    while (base > file && base[-1] != '/' && base[-1] != '\\')
      base--;
    name(frame, base, static_cast<size_t>(file + size - base));
  }
  name(frame, ":");
  nameNumber(frame, code->co_firstlineno);
  name(frame, ")");
#if PY_VERSION_HEX >= 0x03090000
  Py_DECREF(code);
#endif
}


void nameNative(Frame *frame, PyObject *function)
{
  if (!PyCFunction_Check(function)) {
    name(frame, Py_TYPE(function)->tp_name);
    return;
  }
  PyObject *self = PyCFunction_GET_SELF(function);
  if (self != nullptr && PyModule_Check(self)) {
    const char *module = PyModule_GetName(self);
    if (module == nullptr)
      PyErr_Clear();
    else
      name(frame, module);
  }
  else if (self != nullptr)
    name(frame, Py_TYPE(self)->tp_name);
  if (frame->nameSize != 0)
    name(frame, ".");
  name(frame, reinterpret_cast<PyCFunctionObject *>(function)->m_ml->ml_name);
}


int profile(PyObject *, PyFrameObject *pyFrame, int what, PyObject *arg)
{
  if (depth.load() == 0 || ending || closed.load())
    return 0;  /* outside the calls: start-up, the runner's own work, exit */
  int64_t now = clockNs();
  switch (what) {
    case PyTrace_CALL:
    case PyTrace_C_CALL: {
      bool native = what == PyTrace_C_CALL;
      Frame *frame = push(native ? NATIVE : PYTHON, now, nullptr);
      if (frame == nullptr)
        skipped++;
      else if (native)
        nameNative(frame, arg);
      else
        namePython(frame, pyFrame);
      break;
    }
    case PyTrace_RETURN:
    case PyTrace_C_RETURN:
    case PyTrace_C_EXCEPTION:
      if (skipped > 0) {
        skipped--;
        break;
      }
      unwindLua(now);
      if (top() == (what == PyTrace_RETURN ? PYTHON : NATIVE))
        pop(now);
      break;
  }
  return 0;
}


/* --- Lua functions ---------------------------------------------------------- */

/* A function called from C, as through keshel, has no name of its own:
** the global that holds it, if one does. The function is on the top. */
bool globalName(lua_State *L, Frame *frame)
{
  bool found = false;
  lua_pushglobaltable(L);
  int globals = lua_gettop(L);
  lua_pushnil(L);
  while (!found && lua_next(L, globals) != 0) {
    found = lua_type(L, -2) == LUA_TSTRING && lua_rawequal(L, -1, globals - 1);
    if (found) {
      size_t size;
      const char *key = lua_tolstring(L, -2, &size);
      name(frame, key, size);
      lua_pop(L, 2);
    }
    else
      lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return found;
}


void luaHook(lua_State *L, lua_Debug *ar)
{
  if (depth.load() == 0 || ending || closed.load() || std::this_thread::get_id() != host)
    return;
  int64_t now = clockNs();
#if LUA_VERSION_NUM >= 502
  /* A tail call replaces its caller, whose frame ends with no return. */
  bool call = ar->event == LUA_HOOKCALL || ar->event == LUA_HOOKTAILCALL;
  if (ar->event == LUA_HOOKTAILCALL && top() == LUA)
    pop(now);
#else
  /* A frame that a tail call replaced returns with its callee. */
  if (ar->event == LUA_HOOKTAILRET) {
    if (top() == LUA)
      pop(now);
    return;
  }
  bool call = ar->event == LUA_HOOKCALL;
#endif
  if (!lua_getinfo(L, call ? "nSf" : "Sf", ar))
    return;
  const void *function = lua_topointer(L, -1);
  if (ar->what[0] == 'C' || !call) {
    lua_pop(L, 1);
    if (ar->what[0] == 'C')
      return;  /* the C functions are the host's and the module's own */
  }
  if (call) {
    Frame *frame = push(LUA, now, function);
    if (frame == nullptr) {
      lua_pop(L, 1);
      return;
    }
    name(frame, "lua ");
    if (ar->name != nullptr)
      name(frame, ar->name);
    else if (!globalName(L, frame))
      name(frame, ar->what[0] == 'm' ? "main chunk" : "function");
    lua_pop(L, 1);
    name(frame, " (");
    name(frame, ar->short_src);
    name(frame, ":");
    nameNumber(frame, ar->linedefined);
    name(frame, ")");
    return;
  }
  /* a return: frames above the function's own were left by an error */
  int at = depth.load() - 1;
  while (at >= 0 && frames[at].kind == LUA && frames[at].id != function)
    at--;
  if (at < 0 || frames[at].kind != LUA)
    return;
  while (depth.load() > at)
    pop(now);
}


/* What the run has traced reaches the file this often at the longest,
** so that a run that ends abruptly leaves its events up to then. */
void writeAsTheRunGoes()
{
  while (!closed.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(FLUSH_EVERY_MS));
    if (!closed.load())
      out.flush();
  }
}

}  /* namespace */


void openTrace(OutputFile *file, bool withPython, int64_t startNs)
{
  runStartNs = startNs;
  out.file = file;
  python = withPython;
  host = std::this_thread::get_id();
  Text piece;
  piece.add("{\"traceEvents\":[\n");
  piece.add("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,\"args\":{\"name\":\"vantor-run\"}},\n");
  piece.add("{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,\"args\":{\"name\":\"host thread\"}}");
  out.put(piece);
  std::thread(writeAsTheRunGoes).detach();
}


bool tracing()
{
  return out.file != nullptr;
}


void traceEnters(int64_t startNs)
{
  if (out.file != nullptr)
    push(USER_MAIN, startNs, nullptr);
}


static void arguments(Text &piece, uint64_t number, const Call &call, const std::string *error)
{
  piece.add(",\"args\":{\"call\":").number(number);
  if (call.overrun)
    piece.add(",\"overrun\":true");
  if (call.timedOut)
    piece.add(",\"timeout\":true");
  if (error != nullptr)
    piece.add(",\"error\":\"").json(error->data(), error->size()).add("\"");
  piece.add("}}");
}


void traceReturns()
{
  ending = true;
}


template <size_t N>
static char *literal(char *at, const char (&text)[N])
{
  std::memcpy(at, text, N - 1);
  return at + N - 1;
}


void traceCall(const Call &call, uint64_t number, const std::string *error)
{
  ending = false;
  int64_t endNs = call.startNs + static_cast<int64_t>(call.ns);
  unwindLua(endNs);
  while (top() != USER_MAIN)
    pop(endNs);  /* Python frames the hook could not see end */
  int at = depth.load() - 1;
  if (at < 0)
    return;
  depth.store(at);
  Text piece;
  if (call.overrun || call.timedOut || error != nullptr) {
    begin(piece, frames[at], endNs);
    arguments(piece, number, call, error);
  }
  else {  /* most calls: the same event with three numbers in it, made quickly */
    char *end = literal(piece.data, ",\n{\"name\":\"userMain\",\"cat\":\"call\",\"ph\":\"X\",\"ts\":");
    end = Text::thousandths(end, static_cast<uint64_t>(call.startNs > runStartNs ? call.startNs - runStartNs : 0));
    end = literal(end, ",\"dur\":");
    end = Text::thousandths(end, call.ns);
    end = literal(end, ",\"pid\":1,\"tid\":1,\"args\":{\"call\":");
    end = Text::decimal(end, number);
    end = literal(end, "}}");
    piece.size = static_cast<size_t>(end - piece.data);
  }
  emit(piece);
}


void traceStartup(int64_t startNs, int64_t endNs, const std::string *error)
{
  if (out.file == nullptr)
    return;
  Frame frame;
  frame.startNs = startNs;
  frame.kind = STARTUP;
  frame.nameSize = 0;
  name(&frame, "start-up (Init, Load)");
  Text piece;
  begin(piece, frame, endNs);
  piece.add(",\"args\":{");
  if (error != nullptr)
    piece.add("\"error\":\"").json(error->data(), error->size()).add("\"");
  piece.add("}}");
  emit(piece);
}


void traceReload(int64_t ns, bool ok, const std::string &line)
{
  if (out.file == nullptr)
    return;
  Text piece;
  piece.add(",\n{\"name\":\"reload\",\"cat\":\"reload\",\"ph\":\"i\",\"s\":\"p\",\"ts\":");
  timestamp(piece, ns);
  piece.add(",\"pid\":1,\"tid\":1,\"args\":{\"ok\":").add(ok ? "true" : "false");
  piece.add(",\"line\":\"").json(line.data(), line.size() < 600 ? line.size() : 600).add("\"}}");
  emit(piece);
}


void traceLua(lua_State *L)
{
  if (out.file != nullptr && python)
    lua_sethook(L, luaHook, LUA_MASKCALL | LUA_MASKRET, 0);
}


void tracePython()
{
  if (out.file == nullptr || !python || profiling || !Py_IsInitialized())
    return;
  PyEval_SetProfile(profile, nullptr);
  profiling = true;
}


void closeTrace(int status, bool interrupted, uint64_t calls, uint64_t errors)
{
  if (out.file == nullptr || closed.exchange(true))
    return;
  /* an exit from another thread: let the host thread finish its event */
  for (int i = 0; i < 1000 && !busyHere && busy.load(); i++)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  int64_t now = clockNs();
  int open = depth.load();
  for (int at = open - 1; at >= 0; at--) {
    Text piece;
    begin(piece, frames[at], now);
    piece.add(",\"args\":{\"unfinished\":true}}");
    out.put(piece);
  }
  Text piece;
  piece.add("\n],\n\"displayTimeUnit\":\"ms\",\n\"otherData\":{\"calls\":").number(calls);
  piece.add(",\"python_errors\":").number(errors);
  piece.add(",\"interrupted\":").add(interrupted ? "true" : "false");
  piece.add(",\"exit_status\":");
  if (status >= 0)
    piece.number(static_cast<uint64_t>(status));
  else
    piece.add("null");
  piece.add("}}\n");
  out.put(piece);
  out.flush();
  out.file->close();
}

/*
** Lua memory seen from Python without a copy, through the buffer protocol
** of the views: a LuaJIT FFI cdata that holds C numbers (an array of one
** or more dimensions, or a pointer with a length given by keshel.buffer),
** and a Lua string, read-only, through keshel.bytes. A view learns what
** its buffer shows once, from its Lua value, whose type, address and size
** never change; a buffer export holds the view, and so the Lua value.
**
** What a cdata holds is learned in Lua, through the ffi module's own
** queries: ffi.istype against types built from the C number types, sizes
** from ffi.sizeof, and the address from ffi.cast. The text of ffi.typeof
** only suggests the dimensions to try: istype decides.
*/

#include <cstdint>
#include <cstring>

#include "Buffers.h"
#include "Functions.h"


/* LuaJIT's lua_type of a cdata: no type of Lua's own has the number. */
#define LUAJIT_TCDATA 10

/* What a view's buffer shows; shape and strides follow it in the same block. */
struct Layout {
  void *data;
  Py_ssize_t bytes;
  Py_ssize_t itemsize;
  char format[2];
  bool readonly;
  int ndim;
  Py_ssize_t *shape, *strides;
};

/* What the run learned of a Lua value, before a Layout is made of it. */
struct Found {
  void *data;
  Py_ssize_t itemsize;
  char format;
  bool readonly;
  bool pointer;         /* a pointer: the length comes from Python */
  int ndim;
  Py_ssize_t shape[PyBUF_MAX_NDIM];
};

static int describerRef = LUA_NOREF;  /* registry: the function below, once made */

static const char DESCRIBER[] = R"(
local ffi = ...
local ipairs, pcall, tonumber, tostring, unpack = ipairs, pcall, tonumber, tostring, unpack
local concat, insert = table.concat, table.insert
local typeof, istype, sizeof, cast = ffi.typeof, ffi.istype, ffi.sizeof, ffi.cast
local KINDS = {{"double", "d"}, {"float", "f"}, {"int8_t", "b"}, {"uint8_t", "B"},
  {"int16_t", "h"}, {"uint16_t", "H"}, {"int32_t", "i"}, {"uint32_t", "I"},
  {"int64_t", "q"}, {"uint64_t", "Q"}, {"bool", "?"}}
local byName = {}  -- by the name that ffi.typeof's text gives each
for _, kind in ipairs(KINDS) do
  kind.type = typeof(kind[1])
  kind.size, kind.pointer = sizeof(kind.type), typeof("$ *", kind.type)
  local name = tostring(kind.type):match("^ctype<(.*)>$")
  byName[name] = byName[name] or kind
end
local HALF = ffi.new("uint64_t", 4294967296)
local sink = ffi.new("volatile void *[1]")
local function point(v) sink[0] = v end  -- fails for a const cdata, as in C
local learned = {}  -- by the text of a ctype: its kind, shape and the type that checks it

-- The text names the element type and the dimensions; the type built from
-- them must be the cdata's own.
local function learn(v, text)
  local element, dims = text:match("^ctype<(.*)>$"), {}
  if not element then return nil end
  local pointed = element:match("^(.-)%s*%*$")
  element = pointed or element
  while not pointed do
    local head, dim = element:match("^(.-)%s*%[([%d?]+)%]$")
    if not head then break end
    insert(dims, 1, dim)
    element = head
  end
  element = element:gsub("%s*%(&%)$", "")
  local qualifiers = ""
  repeat
    local qualifier, rest = element:match("^(%a+%s+)(.*)$")
    local known = qualifier == "const " or qualifier == "volatile "
    if known then qualifiers, element = qualifiers .. qualifier, rest end
  until not known
  local kind = byName[element]
  if not kind or (not pointed and (#dims == 0 or #dims > 64)) then return nil end
  if pointed then
    return istype(kind.pointer, v) and {kind = kind, type = kind.pointer} or nil
  end
  local built = typeof(qualifiers .. "$[" .. concat(dims, "][") .. "]", kind.type)
  if not istype(built, v) then return nil end
  local shape = {}
  for i, dim in ipairs(dims) do shape[i] = tonumber(dim) or false end
  return {kind = kind, shape = shape, type = built}
end

-- format, itemsize, the address in two halves, readonly, then the shape
-- (none for a pointer); or nil and the type's text
return function(v)
  local text = tostring(typeof(v))
  local entry = learned[text]
  if entry == nil or (entry and not istype(entry.type, v)) then
    entry = learn(v, text) or false
    learned[text] = entry
  end
  if not entry then return nil, text:match("^ctype<(.*)>$") or text end
  local address, kind = cast("uintptr_t", v), entry.kind
  local readonly = not pcall(point, v)
  sink[0] = nil
  local high, low = tonumber(address / HALF), tonumber(address % HALF)
  if not entry.shape then return kind[2], kind.size, high, low, readonly end
  local shape, inner = {}, kind.size
  for i = 2, #entry.shape do
    shape[i] = entry.shape[i]
    inner = inner * shape[i]
  end
  shape[1] = entry.shape[1] or (inner > 0 and sizeof(v) / inner or 0)
  return kind[2], kind.size, high, low, readonly, unpack(shape)
end
)";


/* The function that describes a cdata, made on first use from LuaJIT's ffi
** module as require has loaded it, or by require. */
static void pushDescriber(lua_State *L)
{
  if (describerRef != LUA_NOREF) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, describerRef);
    return;
  }
  if (luaL_loadbuffer(L, DESCRIBER, sizeof(DESCRIBER) - 1, "=keshel.buffer") != 0)
    lua_error(L);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, "ffi");
  if (lua_type(L, -1) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_getglobal(L, "require");
    lua_pushliteral(L, "ffi");
    lua_call(L, 1, 1);
  }
  lua_remove(L, -2);
  lua_call(L, 1, 1);
  lua_pushvalue(L, -1);
  describerRef = luaL_ref(L, LUA_REGISTRYINDEX);
}


/* Fails the task: what has no buffer, and why. */
static int refuse(Task *task, PyObject *type, const char *what, const char *hint)
{
  PyErr_Format(type, "%s has no buffer: %s", what, hint);
  task->failed = true;
  return 0;
}

#define ONLY_FFI "only LuaJIT FFI arrays of numbers have one"


/* The cdata on top, through the describer, into the found layout. */
static bool describe(lua_State *L, Found *found)
{
  int value = lua_gettop(L);
  pushDescriber(L);
  lua_pushvalue(L, value);
  lua_call(L, 1, LUA_MULTRET);
  int results = lua_gettop(L) - value;
  if (lua_isnil(L, value + 1)) {
    const char *type = lua_tostring(L, value + 2);
    PyErr_Format(PyExc_TypeError, "a cdata of type '%s' has no buffer: " ONLY_FFI,
                 type != nullptr ? type : "?");
    return false;
  }
  const char *format = lua_tostring(L, value + 1);
  found->format = format != nullptr ? format[0] : 'B';
  found->itemsize = static_cast<Py_ssize_t>(lua_tonumber(L, value + 2));
  uint64_t high = static_cast<uint64_t>(lua_tonumber(L, value + 3));
  uint64_t low = static_cast<uint64_t>(lua_tonumber(L, value + 4));
  found->data = reinterpret_cast<void *>(static_cast<uintptr_t>(high << 32 | low));
  found->readonly = lua_toboolean(L, value + 5) != 0;
  found->ndim = results - 5;
  found->pointer = found->ndim == 0;
  assert(found->ndim <= PyBUF_MAX_NDIM);
  for (int i = 0; i < found->ndim; i++)
    found->shape[i] = static_cast<Py_ssize_t>(lua_tonumber(L, value + 6 + i));
  return true;
}


static int learnBuffer(lua_State *L, Task *task)
{
  const BufferInput &in = task->in.buffer;
  Found *found = in.found;
  if (!pushView(L, in.view)) {
    task->failed = true;
    return 0;
  }
  int type = lua_type(L, -1);
  if (type == LUA_TSTRING) {
    size_t size;
    found->data = const_cast<char *>(lua_tolstring(L, -1, &size));
    found->itemsize = 1;
    found->format = 'B';
    found->readonly = true;
    found->pointer = false;
    found->ndim = 1;
    found->shape[0] = static_cast<Py_ssize_t>(size);
  }
  else if (type == LUA_TTABLE)
    return refuse(task, PyExc_TypeError, "a Lua table", "keshel.array reads its numbers into an array");
  else if (type != LUAJIT_TCDATA) {
    lua_pushfstring(L, "a Lua %s", lua_typename(L, type));
    return refuse(task, PyExc_TypeError, lua_tostring(L, -1), ONLY_FFI);
  }
  else if (!describe(L, found)) {
    task->failed = true;
    return 0;
  }
  if (found->pointer) {
    if (in.length < 0)
      return refuse(task, PyExc_TypeError, "a pointer without a length",
                    "keshel.buffer(pointer, length) gives it one");
    if (found->data == nullptr && in.length > 0)
      return refuse(task, PyExc_ValueError, "a NULL pointer", "it points to no numbers");
    if (in.length > PY_SSIZE_T_MAX / found->itemsize) {
      PyErr_Format(PyExc_OverflowError, "buffer(): %zd numbers of %zd bytes each are more bytes than a "
                   "buffer holds", in.length, found->itemsize);
      task->failed = true;
      return 0;
    }
    found->ndim = 1;
    found->shape[0] = in.length;
  }
  else if (in.length >= 0)
    return refuse(task, PyExc_TypeError, "an array given a length",
                  "an array's length is its own; a length is for a pointer");
  if (in.copy)
    task->failed = !viewOf(ObjectType, L, 1, &task->owned.result);
  else {
    Py_INCREF(Py_None);
    task->owned.result = Py_None;
  }
  return 0;
}


/* The layout of found, in one block with its shape and strides. */
static Layout *makeLayout(const Found &found)
{
  size_t dims = static_cast<size_t>(found.ndim);
  Layout *layout = static_cast<Layout *>(PyMem_Malloc(sizeof(Layout) + 2 * dims * sizeof(Py_ssize_t)));
  if (layout == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  layout->data = found.data;
  layout->itemsize = found.itemsize;
  layout->format[0] = found.format;
  layout->format[1] = '\0';
  layout->readonly = found.readonly;
  layout->ndim = found.ndim;
  layout->shape = reinterpret_cast<Py_ssize_t *>(layout + 1);
  layout->strides = layout->shape + dims;
  Py_ssize_t stride = found.itemsize;
  for (size_t i = dims; i-- > 0;) {
    layout->shape[i] = found.shape[i];
    layout->strides[i] = stride;
    stride *= found.shape[i];
  }
  layout->bytes = stride;
  return layout;
}


/* Learns the layout of view's value: None; with copy, the layout of a new
** view of the same value, which is returned. */
static PyObject *learn(PyObject *view, Py_ssize_t length, bool copy)
{
  Found found;
  Task task = {};
  task.run = learnBuffer;
  task.in.buffer = {view, length, copy, &found};
  PyObject *result = cross(&task);
  if (result == nullptr)
    return nullptr;
  Layout *layout = makeLayout(found);
  if (layout == nullptr) {
    Py_DECREF(result);
    return nullptr;
  }
  View *shown = reinterpret_cast<View *>(copy ? result : view);
  PyMem_Free(shown->layout);
  shown->layout = layout;
  return result;
}


int viewGetBuffer(PyObject *self, Py_buffer *buffer, int flags)
{
  buffer->obj = nullptr;
  View *view = reinterpret_cast<View *>(self);
  int top;
  if (enterWith(self, &top) == nullptr)
    return -1;
  if (view->layout == nullptr) {
    PyObject *done = learn(self, -1, false);
    if (done == nullptr)
      return -1;
    Py_DECREF(done);
  }
  const Layout *layout = view->layout;
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE && layout->readonly) {
    PyErr_SetString(PyExc_BufferError, "the Lua value is read-only: a string, or a const cdata");
    return -1;
  }
  buffer->buf = layout->data;
  buffer->len = layout->bytes;
  buffer->itemsize = layout->itemsize;
  buffer->readonly = layout->readonly;
  buffer->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char *>(layout->format) : nullptr;
  bool shaped = (flags & PyBUF_ND) == PyBUF_ND;
  buffer->ndim = shaped ? layout->ndim : 1;
  buffer->shape = shaped ? layout->shape : nullptr;
  buffer->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? layout->strides : nullptr;
  buffer->suboffsets = nullptr;
  buffer->internal = nullptr;
  Py_INCREF(self);
  buffer->obj = self;
  return 0;
}


/* --- the Python functions --------------------------------------------- */

PyObject *keshelBuffer(PyObject *, PyObject *args, PyObject *keywords)
{
  static const char *names[] = {"value", "length", nullptr};
  PyObject *value, *length = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, keywords, "O|O:buffer", const_cast<char **>(names),
                                   &value, &length))
    return nullptr;
  if (Py_TYPE(value) != ObjectType)
    return PyErr_Format(PyExc_TypeError, "buffer() needs a view of a LuaJIT FFI cdata, not %.200s",
                        Py_TYPE(value)->tp_name);
  if (length == Py_None)
    return PyMemoryView_FromObject(value);
  Py_ssize_t count = PyNumber_AsSsize_t(length, PyExc_OverflowError);
  if (count == -1 && PyErr_Occurred())
    return nullptr;
  if (count < 0)
    return PyErr_Format(PyExc_ValueError, "a buffer's length cannot be negative, as %zd is", count);
  PyObject *shown = learn(value, count, true);
  if (shown == nullptr)
    return nullptr;
  PyObject *memory = PyMemoryView_FromObject(shown);
  Py_DECREF(shown);
  return memory;
}


static int readString(lua_State *L, Task *task)
{
  const IndexInput &in = task->in.index;
  if (!pushView(L, in.table)) {
    task->failed = true;
    return 0;
  }
  if (!pushPython(L, in.key, task)) {
    task->failed = true;
    return 0;
  }
  setBusy(0);
  lua_gettable(L, -2);
  setBusy(1);
  if (PyErr_Occurred())
    printError();
  if (lua_type(L, -1) != LUA_TSTRING) {
    PyErr_Format(PyExc_TypeError, "bytes() reads a Lua string, and t[%R] is a %s", in.key,
                 lua_typename(L, lua_type(L, -1)));
    task->failed = true;
    return 0;
  }
  task->failed = !viewOf(ObjectType, L, -1, &task->owned.result);
  if (!task->failed)
    reinterpret_cast<View *>(task->owned.result)->pointer = lua_tostring(L, -1);
  return 0;
}


PyObject *keshelBytes(PyObject *, PyObject *args)
{
  PyObject *table, *key;
  if (!PyArg_ParseTuple(args, "OO:bytes", &table, &key))
    return nullptr;
  if (Py_TYPE(table) != TableType)
    return PyErr_Format(PyExc_TypeError, "bytes() needs a Lua table, not %.200s", Py_TYPE(table)->tp_name);
  Task task = {};
  task.run = readString;
  task.in.index = {table, key, nullptr, false};
  PyObject *string = cross(&task);
  if (string == nullptr)
    return nullptr;
  PyObject *memory = PyMemoryView_FromObject(string);
  Py_DECREF(string);
  return memory;
}

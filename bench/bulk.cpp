/*
** bulk: the floors of the host library's numbers in bulk, loaded with
** require "bulk" into the benchmark's host once Python runs. Each floor is
** the least C code that does the same work: it reads a record's field as
** Lua's t[k] does (lua_gettable, metamethods and all) and writes it as
** t[k] = v does, and refuses a value that is not a number; it knows that
** the tables are sequences of what they should hold, and makes no error
** messages.
**   bulk.bind(sequence, records, field, address, count)  holds the Lua
**       tables, the field's name and where count doubles are (an FFI
**       array's, or 0), and adds the Python module "bulk":
**     bulk.sequence()     the sequence's numbers, a memoryview of doubles
**     bulk.records()      the field of each record, the same way
**     bulk.store(values)  a memoryview of doubles into the field of each record
**     bulk.exporter       an object whose buffer is the count doubles
*/

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "LuaVersions.h"

#if defined(_WIN32)
#define BULK_API __declspec(dllexport)
#else
#define BULK_API __attribute__((visibility("default")))
#endif


static lua_State *state = nullptr;
static int sequenceRef = LUA_NOREF, recordsRef = LUA_NOREF, fieldRef = LUA_NOREF;
static double *numbers = nullptr;
static Py_ssize_t numberCount = 0;


/* f(data) under lua_pcall, as lua_cpcall is in 5.1. */
static int protectedCall(lua_State *L, lua_CFunction f, void *data)
{
  lua_pushcfunction(L, f);
  lua_pushlightuserdata(L, data);
  return lua_pcall(L, 1, 0, 0);
}


/* A bytearray of count doubles as a memoryview of them. */
static PyObject *doubles(PyObject *bytes)
{
  PyObject *memory = PyMemoryView_FromObject(bytes);
  Py_DECREF(bytes);
  if (memory == nullptr)
    return nullptr;
  PyObject *typed = PyObject_CallMethod(memory, "cast", "s", "d");
  Py_DECREF(memory);
  return typed;
}


struct Read {
  double *out;
  size_t count;
  bool records;
};

static int reading(lua_State *L)
{
  Read *read = static_cast<Read *>(lua_touserdata(L, 1));
  lua_rawgeti(L, LUA_REGISTRYINDEX, read->records ? recordsRef : sequenceRef);
  lua_rawgeti(L, LUA_REGISTRYINDEX, fieldRef);
  for (size_t i = 0; i < read->count; i++) {
    lua_rawgeti(L, 2, static_cast<int>(i + 1));
    if (read->records) {
      lua_pushvalue(L, 3);
      lua_gettable(L, -2);
    }
    if (lua_type(L, -1) != LUA_TNUMBER)
      return luaL_error(L, "not a number");
    read->out[i] = lua_tonumber(L, -1);
    lua_pop(L, read->records ? 2 : 1);
  }
  return 0;
}


static PyObject *readNumbers(bool records)
{
  lua_State *L = state;
  lua_rawgeti(L, LUA_REGISTRYINDEX, records ? recordsRef : sequenceRef);
  size_t count = lua_rawlen(L, -1);
  lua_pop(L, 1);
  PyObject *bytes = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * sizeof(double)));
  if (bytes == nullptr)
    return nullptr;
  Read read = {reinterpret_cast<double *>(PyByteArray_AS_STRING(bytes)), count, records};
  if (protectedCall(L, reading, &read) != 0) {
    lua_pop(L, 1);
    Py_DECREF(bytes);
    return PyErr_Format(PyExc_RuntimeError, "the read failed");
  }
  return doubles(bytes);
}


static PyObject *sequence(PyObject *, PyObject *)
{
  return readNumbers(false);
}


static PyObject *records(PyObject *, PyObject *)
{
  return readNumbers(true);
}


struct Write {
  const double *values;
  size_t count;
};

static int writing(lua_State *L)
{
  Write *write = static_cast<Write *>(lua_touserdata(L, 1));
  lua_rawgeti(L, LUA_REGISTRYINDEX, recordsRef);
  lua_rawgeti(L, LUA_REGISTRYINDEX, fieldRef);
  for (size_t i = 0; i < write->count; i++) {
    lua_rawgeti(L, 2, static_cast<int>(i + 1));
    lua_pushvalue(L, 3);
    lua_pushnumber(L, write->values[i]);
    lua_settable(L, -3);
    lua_pop(L, 1);
  }
  return 0;
}


static PyObject *store(PyObject *, PyObject *values)
{
  Py_buffer buffer;
  if (PyObject_GetBuffer(values, &buffer, PyBUF_C_CONTIGUOUS) != 0)
    return nullptr;
  Write write = {static_cast<const double *>(buffer.buf), static_cast<size_t>(buffer.len) / sizeof(double)};
  int status = protectedCall(state, writing, &write);
  PyBuffer_Release(&buffer);
  if (status != 0) {
    lua_pop(state, 1);
    return PyErr_Format(PyExc_RuntimeError, "the write failed");
  }
  Py_RETURN_NONE;
}


/* --- the exporter ------------------------------------------------------ */

static Py_ssize_t shape[1], strides[1] = {sizeof(double)};

static int exportNumbers(PyObject *self, Py_buffer *view, int)
{
  view->buf = numbers;
  view->obj = self;
  Py_INCREF(self);
  view->len = numberCount * static_cast<Py_ssize_t>(sizeof(double));
  view->readonly = 0;
  view->itemsize = sizeof(double);
  view->format = const_cast<char *>("d");
  view->ndim = 1;
  shape[0] = numberCount;
  view->shape = shape;
  view->strides = strides;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

/* Before 3.9 a type's layout has no buffer slot: the type is given it once made. */
static PyType_Slot exporterSlots[] = {
#if defined(Py_bf_getbuffer)
  {Py_bf_getbuffer, reinterpret_cast<void *>(exportNumbers)},
#endif
  {0, nullptr}
};

static PyType_Spec exporterSpec = {"bulk.Exporter", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, exporterSlots};


static PyMethodDef pythonFunctions[] = {
  {"sequence", sequence, METH_NOARGS, nullptr},
  {"records", records, METH_NOARGS, nullptr},
  {"store", store, METH_O, nullptr},
  {nullptr, nullptr, 0, nullptr}
};

static PyModuleDef pythonModule = {
  PyModuleDef_HEAD_INIT, "bulk", nullptr, -1, pythonFunctions, nullptr, nullptr, nullptr, nullptr
};


static int bind(lua_State *L)
{
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checktype(L, 2, LUA_TTABLE);
  luaL_checktype(L, 3, LUA_TSTRING);
  state = L;
  for (int i = 1; i <= 3; i++)
    lua_pushvalue(L, i);
  fieldRef = luaL_ref(L, LUA_REGISTRYINDEX);
  recordsRef = luaL_ref(L, LUA_REGISTRYINDEX);
  sequenceRef = luaL_ref(L, LUA_REGISTRYINDEX);
  numbers = reinterpret_cast<double *>(static_cast<uintptr_t>(luaL_checknumber(L, 4)));
  numberCount = static_cast<Py_ssize_t>(luaL_checknumber(L, 5));
  PyObject *module = PyModule_Create(&pythonModule);
  PyObject *type = module != nullptr ? PyType_FromSpec(&exporterSpec) : nullptr;
#if !defined(Py_bf_getbuffer)
  if (type != nullptr)
    reinterpret_cast<PyTypeObject *>(type)->tp_as_buffer->bf_getbuffer = exportNumbers;
#endif
  PyObject *exporter = type != nullptr ? PyObject_CallObject(type, nullptr) : nullptr;
  Py_XDECREF(type);
  if (exporter == nullptr || PyModule_AddObject(module, "exporter", exporter) != 0 ||
      PyDict_SetItemString(PyImport_GetModuleDict(), "bulk", module) != 0) {
    PyErr_Clear();
    return luaL_error(L, "the Python module bulk could not be made");
  }
  Py_DECREF(module);
  return 0;
}


static const luaL_Reg FUNCTIONS[] = {
  {"bind", bind},
  {nullptr, nullptr}
};


extern "C" BULK_API int luaopen_bulk(lua_State *L)
{
  registerModule(L, "bulk", FUNCTIONS);
  return 1;
}

/*
** Numbers in bulk from typed arrays (or sequences) into Lua tables, in one
** protected call and with no Python object per number:
**
**   keshel.store(t, values, field=None)
**       values (anything with the buffer protocol, or a sequence of
**       numbers) into t[1] .. t[n] (or t[i][field]), each written as
**       t[k] = v writes it; with a tuple of fields, a two-dimensional
**       buffer or a sequence of rows into those fields of each record;
**       lengths and values are checked first
*/

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "Stores.h"
#include "Bulk.h"
#include "Functions.h"


/* A number as Lua will hold it, converted before anything is written. */
struct Scalar {
  lua_Number number;
  bool boolean;         /* a Lua boolean: number is 0 or 1 */
#if defined(VANTOR_LUA_INTEGERS)
  bool isInteger;       /* a Lua integer: integer, not number */
  lua_Integer integer;
#endif
};


/* An element of a buffer of kind, or a Python number: exactly, or false
** with an OverflowError. */
template <typename T>
static inline bool scalarOf(const char *item, Scalar *scalar)
{
  T value;
  std::memcpy(&value, item, sizeof value);
  scalar->boolean = std::is_same<T, bool>::value;
  scalar->number = static_cast<lua_Number>(value);
#if defined(VANTOR_LUA_INTEGERS)
  scalar->isInteger = std::is_integral<T>::value && !std::is_same<T, bool>::value;
  if constexpr (std::is_integral<T>::value && !std::is_same<T, bool>::value) {
    if (!std::numeric_limits<T>::is_signed && static_cast<unsigned long long>(value) > LLONG_MAX)
      return false;  /* past a Lua integer's 64 bits */
    scalar->integer = static_cast<lua_Integer>(value);
  }
#else
  if constexpr (std::is_integral<T>::value && sizeof(T) == 8) {
    if (std::fabs(scalar->number) > EXACT_INTEGERS &&
        !(scalar->number < std::ldexp(1.0, std::numeric_limits<T>::digits) &&
          static_cast<T>(scalar->number) == value))
      return false;
  }
#endif
  return true;
}

/* The buffer's records, width elements of T each (a row of them in rows),
** into scalars: the place of the first that no Lua number holds exactly,
** or -1. */
template <typename T>
static Py_ssize_t scalarsOfBuffer(const Py_buffer &buffer, bool rows, Py_ssize_t width, Scalar *scalars)
{
  Py_ssize_t count = buffer.shape[0], across = rows ? buffer.strides[1] : 0;
  for (Py_ssize_t i = 0; i < count; i++) {
    const char *record = static_cast<const char *>(buffer.buf) + i * buffer.strides[0];
    for (Py_ssize_t j = 0; j < width; j++) {
      if (!scalarOf<T>(record + j * across, &scalars[i * width + j]))
        return i * width + j;
    }
  }
  return -1;
}

typedef Py_ssize_t (*BufferReader)(const Py_buffer &buffer, bool rows, Py_ssize_t width, Scalar *scalars);

static const BufferReader BUFFER_READERS[KINDS] = {
  scalarsOfBuffer<double>, scalarsOfBuffer<float>, scalarsOfBuffer<int8_t>, scalarsOfBuffer<uint8_t>,
  scalarsOfBuffer<int16_t>, scalarsOfBuffer<uint16_t>, scalarsOfBuffer<int32_t>, scalarsOfBuffer<uint32_t>,
  scalarsOfBuffer<int64_t>, scalarsOfBuffer<uint64_t>, scalarsOfBuffer<bool>,
};


/* values[i] (values[i][j] in rows, j >= 0), for an error. */
static PyObject *valueName(Py_ssize_t i, Py_ssize_t j)
{
  return j < 0 ? PyUnicode_FromFormat("values[%zd]", i) : PyUnicode_FromFormat("values[%zd][%zd]", i, j);
}


/* A Python number, item borrowed, as Lua will hold it; false with a
** Python error that names it as values[i] (or values[i][j]). */
static bool scalarOfNumber(PyObject *item, Scalar *scalar, Py_ssize_t i, Py_ssize_t j)
{
  *scalar = Scalar();
  scalar->boolean = PyBool_Check(item);
  bool ok = true, other = false;
  if (scalar->boolean)
    scalar->number = item == Py_True;
  else if (PyLong_Check(item) || (!PyFloat_Check(item) && PyIndex_Check(item))) {
    PyObject *integer = PyNumber_Index(item);
#if defined(VANTOR_LUA_INTEGERS)
    int overflow = 0;
    scalar->isInteger = true;
    scalar->integer = integer != nullptr ? PyLong_AsLongLongAndOverflow(integer, &overflow) : 0;
    ok = integer != nullptr && !(scalar->integer == -1 && PyErr_Occurred());
    if (ok && overflow != 0) {
      PyErr_SetString(PyExc_OverflowError, "past a Lua integer's 64 bits");
      ok = false;
    }
#else
    ok = integer != nullptr && integerToLua(integer, &scalar->number);
#endif
    Py_XDECREF(integer);
  }
  else if (PyFloat_Check(item) || Py_TYPE(item)->tp_as_number != nullptr) {
    scalar->number = PyFloat_AsDouble(item);
    ok = !(scalar->number == -1.0 && PyErr_Occurred());
    other = !ok && PyErr_ExceptionMatches(PyExc_TypeError);
  }
  else
    ok = !(other = true);
  if (ok)
    return true;
  bool overflow = !other && PyErr_ExceptionMatches(PyExc_OverflowError);
  if (!other && !overflow)
    return false;
  PyErr_Clear();
  PyObject *name = valueName(i, j);
  if (name == nullptr)
    return false;
  if (overflow)
    PyErr_Format(PyExc_OverflowError, "store(): %U cannot be held exactly by a Lua number", name);
  else
    PyErr_Format(PyExc_TypeError, "store(): %U is a %.200s, not a number", name, Py_TYPE(item)->tp_name);
  Py_DECREF(name);
  return false;
}


/* The items of a sequence, held while Python code that their conversion
** runs (an __index__, a __float__) may change the sequence: a tuple, the
** copy of a list, or a list made of any other; null with a TypeError of
** message. */
static PyObject *itemsOf(PyObject *values, const char *message)
{
  PyObject *items = PySequence_Fast(values, message);
  if (items == values && PyList_Check(items))
    Py_SETREF(items, PyList_AsTuple(items));
  return items;
}


/* values as scalars, width of them a record (rows: values is
** two-dimensional, of shape (records, width)): a PyMem block of *count
** records, or null with a Python error. */
static Scalar *scalarsOf(PyObject *values, bool rows, Py_ssize_t width, Py_ssize_t *count)
{
  Scalar *scalars = nullptr;
  int dimensions = rows ? 2 : 1;
  if (PyObject_CheckBuffer(values)) {
    Py_buffer buffer;
    if (PyObject_GetBuffer(values, &buffer, PyBUF_STRIDES | PyBUF_FORMAT) != 0)
      return nullptr;
    int kind = kindOfFormat(buffer.format);
    if (buffer.ndim != dimensions || kind < 0 || ELEMENTS[kind].size != buffer.itemsize ||
        (rows && buffer.shape[1] != width)) {
      if (buffer.ndim != dimensions)
        PyErr_Format(PyExc_ValueError, "store() writes a %s array, not one of %d dimensions",
                     rows ? "two-dimensional" : "one-dimensional", buffer.ndim);
      else if (kind >= 0 && ELEMENTS[kind].size == buffer.itemsize)
        PyErr_Format(PyExc_ValueError, "store(): %zd fields, and rows of %zd values", width, buffer.shape[1]);
      else
        PyErr_Format(PyExc_TypeError, "store(): an array of format '%s' holds no C number type",
                     buffer.format != nullptr ? buffer.format : "B");
      PyBuffer_Release(&buffer);
      return nullptr;
    }
    *count = buffer.shape[0];
    scalars = PyMem_New(Scalar, *count * width > 0 ? *count * width : 1);
    if (scalars == nullptr)
      PyErr_NoMemory();
    Py_ssize_t failed = scalars != nullptr ? BUFFER_READERS[kind](buffer, rows, width, scalars) : -1;
    if (failed >= 0) {
      PyObject *name = valueName(failed / width, rows ? failed % width : -1);
      if (name != nullptr) {
        PyErr_Format(PyExc_OverflowError, "store(): %U cannot be held exactly by a Lua number", name);
        Py_DECREF(name);
      }
      PyMem_Free(scalars);
      scalars = nullptr;
    }
    PyBuffer_Release(&buffer);
    return scalars;
  }

  PyObject *sequence = itemsOf(values, rows ? "store() writes a two-dimensional array or a sequence "
                                              "of rows of numbers"
                                            : "store() writes an array or a sequence of numbers");
  if (sequence == nullptr)
    return nullptr;
  *count = PySequence_Fast_GET_SIZE(sequence);
  scalars = *count <= PY_SSIZE_T_MAX / width ? PyMem_New(Scalar, *count * width > 0 ? *count * width : 1)
                                               : nullptr;
  if (scalars == nullptr)
    PyErr_NoMemory();
  for (Py_ssize_t i = 0; scalars != nullptr && i < *count; i++) {
    PyObject *item = PySequence_Fast_GET_ITEM(sequence, i);
    bool ok = true;
    if (!rows)
      ok = scalarOfNumber(item, &scalars[i], i, -1);
    else {
      PyObject *row = itemsOf(item, "");
      if (row == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "store(): values[%zd] (%.200s) is no row of numbers", i,
                     Py_TYPE(item)->tp_name);
      }
      else if (PySequence_Fast_GET_SIZE(row) != width)
        PyErr_Format(PyExc_ValueError, "store(): %zd fields, and values[%zd] has %zd values", width, i,
                     PySequence_Fast_GET_SIZE(row));
      ok = row != nullptr && PySequence_Fast_GET_SIZE(row) == width;
      for (Py_ssize_t j = 0; ok && j < width; j++)
        ok = scalarOfNumber(PySequence_Fast_GET_ITEM(row, j), &scalars[i * width + j], i, j);
      Py_XDECREF(row);
    }
    if (!ok) {
      PyMem_Free(scalars);
      scalars = nullptr;
    }
  }
  Py_DECREF(sequence);
  return scalars;
}


static inline void pushScalar(lua_State *L, const Scalar &scalar)
{
  if (scalar.boolean)
    lua_pushboolean(L, scalar.number != 0);
#if defined(VANTOR_LUA_INTEGERS)
  else if (scalar.isInteger)
    lua_pushinteger(L, scalar.integer);
#endif
  else
    lua_pushnumber(L, scalar.number);
}


/* Stack: 1 the table, 2 the field's key (when there is one). A record
** that is not one stops the writes at it. */
static int writeTable(lua_State *L, Task *task)
{
  const StoreInput &in = task->in.store;
  if (!pushTableAndFields(L, task, in.table, in.fields, in.width))
    return 0;
  Py_ssize_t length = bulkLength(L, 1, "store");
  if (length < 0) {
    task->failed = true;
    return 0;
  }
  if (length != in.count && !(in.fields == nullptr && length == 0)) {
    PyErr_Format(PyExc_ValueError, "store(): %zd values for a table of length %zd%s", in.count, length,
                 in.fields == nullptr ? " (a sequence takes as many, or an empty table any number)" : "");
    task->failed = true;
    return 0;
  }
  bool raw = !lua_getmetatable(L, 1);
  int base = static_cast<int>(in.fields != nullptr ? 1 + in.width : 1);
  luaL_checkstack(L, CHUNK + CROSSING_SLOTS, "no room on the Lua stack for the numbers");
  setBusy(0);
  for (Py_ssize_t i = 0; i < in.count; i++) {
    if (i % CHUNK == 0)
      nextChunk(L, base);
    if (in.fields == nullptr) {
      if (raw) {
        pushScalar(L, in.scalars[i]);
        lua_rawseti(L, 1, static_cast<int>(i + 1));
      }
      else {
        lua_pushinteger(L, static_cast<lua_Integer>(i + 1));
        pushScalar(L, in.scalars[i]);
        lua_settable(L, 1);
      }
      continue;
    }
    pushItem(L, raw, i);
    int type = lua_type(L, -1);
    if (type == LUA_TNIL || !isRecord(L, type)) {
      if (PyErr_Occurred())
        printError();
      notARecord(L, "store", i + 1, type);
      task->failed = true;
      return 0;
    }
    const Scalar *row = in.scalars + i * in.width;
    for (Py_ssize_t j = 0; j < in.width; j++) {
      lua_pushvalue(L, static_cast<int>(2 + j));
      pushScalar(L, row[j]);
      lua_settable(L, -3);
    }
  }
  nextChunk(L, base);
  Py_INCREF(Py_None);
  task->owned.result = Py_None;
  return 0;
}


PyObject *keshelStore(PyObject *, PyObject *args, PyObject *keywords)
{
  static const char *names[] = {"table", "values", "field", nullptr};
  PyObject *table, *values, *field = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, keywords, "OO|O:store", const_cast<char **>(names),
                                   &table, &values, &field))
    return nullptr;
  if (Py_TYPE(table) != TableType)
    return PyErr_Format(PyExc_TypeError, "store() writes into a Lua table, not %.200s", Py_TYPE(table)->tp_name);
  bool rows = PyTuple_Check(field);
  Py_ssize_t width = rows ? PyTuple_GET_SIZE(field) : 1;
  if (rows && width == 0)
    return PyErr_Format(PyExc_ValueError, "store(): a tuple of fields names at least one");
  PyObject *const *fields = rows ? PySequence_Fast_ITEMS(field) : field != Py_None ? &field : nullptr;
  Py_ssize_t count = 0;
  Scalar *scalars = scalarsOf(values, rows, width, &count);
  if (scalars == nullptr)
    return nullptr;
  if (count > INT32_MAX) {
    PyMem_Free(scalars);
    return PyErr_Format(PyExc_ValueError, "store(): %zd values are more than Lua's indices reach", count);
  }
  Task task = {};
  task.run = writeTable;
  task.in.store = {table, fields, width, scalars, count};
  PyObject *result = cross(&task);
  PyMem_Free(scalars);
  return result;
}

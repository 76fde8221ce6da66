/*
** Numbers in bulk from Lua tables into typed arrays, in one protected
** call and with no Python object per number:
**
**   keshel.array(t, field=None, *, type="float64", length=None, fill=None, out=None)
**       t[1] .. t[n] (or t[i][field] of each record, or a row of
**       t[i][f] for each f of a tuple of fields), each read as Lua's
**       t[k] reads it, into a memoryview of a new bytearray of one C
**       number type, or into the buffer out; n is #t unless given
*/

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "Arrays.h"
#include "Bulk.h"
#include "Functions.h"


/* --- one number, Lua's to C's ----------------------------------------- */

enum Problem { FINE, MISSING, NOT_A_NUMBER, FRACTION, RANGE };

template <typename T>
static inline Problem fromNumber(lua_Number number, T *out)
{
  if constexpr (std::is_same<T, double>::value)
    *out = number;
  else if constexpr (std::is_same<T, float>::value) {
    if (std::isfinite(number) && std::fabs(number) > FLT_MAX)
      return RANGE;
    *out = static_cast<float>(number);
  }
  else if constexpr (std::is_same<T, bool>::value)
    *out = number != 0;
  else {
    /* the integers: whole numbers from -2^digits (or 0) up to 2^digits, less one */
    const lua_Number top = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (number != std::floor(number))
      return FRACTION;  /* NaN too */
    if (!(number >= (std::numeric_limits<T>::is_signed ? -top : 0) && number < top))
      return RANGE;
    *out = static_cast<T>(number);
  }
  return FINE;
}


template <typename T>
static inline Problem fromLua(lua_State *L, int index, T *out)
{
  int type = lua_type(L, index);
#if defined(VANTOR_LUA_INTEGERS)
  if constexpr (std::is_integral<T>::value && !std::is_same<T, bool>::value) {
    if (type == LUA_TNUMBER && lua_isinteger(L, index)) {
      /* an integer is exact: compared as one, not through a double */
      lua_Integer integer = lua_tointeger(L, index);
      if (std::numeric_limits<T>::is_signed ? (integer < static_cast<lua_Integer>(std::numeric_limits<T>::min()) ||
                                               integer > static_cast<lua_Integer>(std::numeric_limits<T>::max()))
                                            : (integer < 0 || static_cast<unsigned long long>(integer) >
                                                              std::numeric_limits<T>::max()))
        return RANGE;
      *out = static_cast<T>(integer);
      return FINE;
    }
  }
#endif
  if (type == LUA_TNUMBER)
    return fromNumber<T>(lua_tonumber(L, index), out);
  if constexpr (std::is_same<T, bool>::value) {
    if (type == LUA_TBOOLEAN) {
      *out = lua_toboolean(L, index) != 0;
      return FINE;
    }
  }
  return type == LUA_TNIL ? MISSING : NOT_A_NUMBER;
}


/* --- where a number is, for an error ---------------------------------- */

/* t[i], or t[i].field (t[i][field] for a key that is no name) */
static PyObject *place(Py_ssize_t i, PyObject *field)
{
  if (field == nullptr)
    return PyUnicode_FromFormat("t[%zd]", i);
  if (PyUnicode_Check(field) && PyUnicode_IsIdentifier(field))
    return PyUnicode_FromFormat("t[%zd].%U", i, field);
  return PyUnicode_FromFormat("t[%zd][%R]", i, field);
}


static void describeProblem(lua_State *L, int index, Problem problem, Py_ssize_t i, PyObject *field, int kind)
{
  PyObject *where = place(i, field);
  if (where == nullptr)
    return;
  const char *name = ELEMENTS[kind].names[1];
  /* the number as Python shows it: an int when it is whole and exact */
  char number[40] = "";
  if (problem == FRACTION || problem == RANGE) {
    double value = static_cast<double>(lua_tonumber(L, index));
    char *shown = nullptr;
    if (value == std::floor(value) && std::fabs(value) <= EXACT_INTEGERS)
      PyOS_snprintf(number, sizeof number, "%lld", static_cast<long long>(value));
    else if ((shown = PyOS_double_to_string(value, 'r', 0, 0, nullptr)) != nullptr) {
      PyOS_snprintf(number, sizeof number, "%s", shown);
      PyMem_Free(shown);
    }
  }
  if (problem == MISSING)
    PyErr_Format(PyExc_TypeError, "array(): %U is missing (nil), and no fill value was given", where);
  else if (problem == NOT_A_NUMBER)
    PyErr_Format(PyExc_TypeError, "array(): %U is a %s, not a number", where,
                 lua_typename(L, lua_type(L, index)));
  else if (problem == FRACTION)
    PyErr_Format(PyExc_ValueError, "array(): %U is %s, not a whole number for %s", where, number, name);
  else
    PyErr_Format(PyExc_OverflowError, "array(): %U is %s, out of %s's range", where, number, name);
  Py_DECREF(where);
}


/* --- tables into arrays ----------------------------------------------- */

/* A value that is not a number of T, t[i][field] (or t[i] with no field):
** the fill value, or a Python error. */
template <typename T>
static bool problem(lua_State *L, Problem problem, Py_ssize_t i, PyObject *field, const ArrayInput &in, T *out)
{
  if ((problem == MISSING || problem == NOT_A_NUMBER) && in.fill != nullptr) {
    std::memcpy(out, in.fill, sizeof *out);
    return true;
  }
  if (PyErr_Occurred())
    printError();
  describeProblem(L, -1, problem, i + 1, field, in.kind);
  return false;
}


/* Stack: 1 the table, then the fields' keys. The loops run not busy:
** they make no Python object, and a metamethod may call Python. */
template <typename T>
static bool readItems(lua_State *L, const ArrayInput &in, bool raw)
{
  T *out = reinterpret_cast<T *>(in.data);
  Py_ssize_t count = in.count;
  for (Py_ssize_t i = 0; i < count; i++) {
    if (i % CHUNK == 0)
      nextChunk(L, 1);
    pushItem(L, raw, i);
    Problem found = fromLua<T>(L, -1, &out[i]);
    if (found != FINE && !problem(L, found, i, nullptr, in, &out[i]))
      return false;
  }
  return true;
}


template <typename T>
static bool readFields(lua_State *L, const ArrayInput &in, bool raw)
{
  T *out = reinterpret_cast<T *>(in.data);
  Py_ssize_t count = in.count;
  for (Py_ssize_t i = 0; i < count; i++) {
    if (i % CHUNK == 0)
      nextChunk(L, 2);
    pushItem(L, raw, i);
    int type = lua_type(L, -1);
    if (type != LUA_TNIL) {
      if (!isRecord(L, type)) {
        notARecord(L, "array", i + 1, type);
        return false;
      }
      lua_pushvalue(L, 2);
      lua_gettable(L, -2);
    }
    Problem found = fromLua<T>(L, -1, &out[i]);
    if (found != FINE && !problem(L, found, i, in.fields[0], in, &out[i]))
      return false;
  }
  return true;
}


/* Each record's fields in turn, a row of width numbers a record; a
** missing record's fields are all missing. */
template <typename T>
static bool readRecords(lua_State *L, const ArrayInput &in, bool raw)
{
  T *out = reinterpret_cast<T *>(in.data);
  Py_ssize_t count = in.count, width = in.width;
  int base = static_cast<int>(1 + width);
  for (Py_ssize_t i = 0; i < count; i++) {
    if (i % CHUNK == 0)
      nextChunk(L, base);
    pushItem(L, raw, i);
    int type = lua_type(L, -1);
    if (!isRecord(L, type)) {
      notARecord(L, "array", i + 1, type);
      return false;
    }
    T *row = out + i * width;
    for (Py_ssize_t j = 0; j < width; j++) {
      if (type == LUA_TNIL)
        lua_pushnil(L);
      else {
        lua_pushvalue(L, static_cast<int>(2 + j));
        lua_gettable(L, -2);
      }
      Problem found = fromLua<T>(L, -1, &row[j]);
      if (found != FINE && !problem(L, found, i, in.fields[j], in, &row[j]))
        return false;
      lua_pop(L, 1);
    }
  }
  return true;
}


template <typename T>
static int readArray(lua_State *L, Task *task)
{
  const ArrayInput &in = task->in.array;
  int base = static_cast<int>(in.fields != nullptr ? 1 + in.width : 1);
  bool raw = !lua_getmetatable(L, 1);
  luaL_checkstack(L, 2 * CHUNK + CROSSING_SLOTS, "no room on the Lua stack for the numbers");
  setBusy(0);
  bool read = in.fields == nullptr ? readItems<T>(L, in, raw)
            : in.width == 1 ? readFields<T>(L, in, raw) : readRecords<T>(L, in, raw);
  if (!read) {
    task->failed = true;
    return 0;
  }
  nextChunk(L, base);
  if (task->owned.result == nullptr) {
    Py_INCREF(Py_None);
    task->owned.result = Py_None;
  }
  return 0;
}


template <typename T>
static Problem fromPython(PyObject *value, T *out)
{
  if (PyBool_Check(value))
    return fromNumber<T>(value == Py_True ? 1 : 0, out);
  double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred())
    return NOT_A_NUMBER;
  if constexpr (std::is_integral<T>::value && !std::is_same<T, bool>::value) {
    if (PyLong_Check(value) && std::fabs(number) >= EXACT_INTEGERS) {
      /* past 2^53, the double may be off by a little: take the int itself */
      int overflow;
      if constexpr (std::numeric_limits<T>::is_signed) {
        long long exact = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow || exact < std::numeric_limits<T>::min() || exact > std::numeric_limits<T>::max())
          return RANGE;
        *out = static_cast<T>(exact);
      }
      else {
        unsigned long long exact = PyLong_AsUnsignedLongLong(value);
        if (PyErr_Occurred()) {
          PyErr_Clear();
          return RANGE;
        }
        if (exact > std::numeric_limits<T>::max())
          return RANGE;
        *out = static_cast<T>(exact);
      }
      return FINE;
    }
  }
  return fromNumber<T>(number, out);
}


typedef int (*ArrayRun)(lua_State *L, Task *task);
typedef Problem (*FillConverter)(PyObject *value, void *out);

template <typename T>
static Problem convertFill(PyObject *value, void *out)
{
  return fromPython<T>(value, static_cast<T *>(out));
}

static const ArrayRun READERS[KINDS] = {
  readArray<double>, readArray<float>, readArray<int8_t>, readArray<uint8_t>, readArray<int16_t>,
  readArray<uint16_t>, readArray<int32_t>, readArray<uint32_t>, readArray<int64_t>, readArray<uint64_t>,
  readArray<bool>,
};

static const FillConverter FILLS[KINDS] = {
  convertFill<double>, convertFill<float>, convertFill<int8_t>, convertFill<uint8_t>, convertFill<int16_t>,
  convertFill<uint16_t>, convertFill<int32_t>, convertFill<uint32_t>, convertFill<int64_t>,
  convertFill<uint64_t>, convertFill<bool>,
};


/* The numbers go into the out buffer, whose records must be as many as
** the table's; or into a new bytearray, the result, of the table's length. */
static int readTable(lua_State *L, Task *task)
{
  ArrayInput &in = task->in.array;
  if (!pushTableAndFields(L, task, in.table, in.fields, in.width))
    return 0;
  if (in.count < 0 && (in.count = bulkLength(L, 1, "array")) < 0) {
    task->failed = true;
    return 0;
  }
  const Element &element = ELEMENTS[in.kind];
  if (in.data != nullptr && in.count != in.room) {
    PyErr_Format(PyExc_ValueError, "array(): out holds %zd %s, the table has %zd (length= reads as many as "
                 "out holds, with fill= for the missing ones)", in.room,
                 in.fields != nullptr && in.width > 1 ? "records" : "numbers", in.count);
    task->failed = true;
    return 0;
  }
  if (in.data == nullptr) {
    if (in.width > PY_SSIZE_T_MAX / element.size / (in.count > 0 ? in.count : 1)) {
      PyErr_NoMemory();
      task->failed = true;
      return 0;
    }
    task->owned.result = PyByteArray_FromStringAndSize(nullptr, in.count * in.width * element.size);
    if (task->owned.result == nullptr) {
      task->failed = true;
      return 0;
    }
    in.data = PyByteArray_AS_STRING(task->owned.result);
  }
  return READERS[in.kind](L, task);
}


/* A length that Lua's integer indices reach: None, or an int from 0. */
static bool lengthOf(PyObject *length, Py_ssize_t *count)
{
  if (length == Py_None)
    return true;
  *count = PyNumber_AsSsize_t(length, PyExc_OverflowError);
  if (*count == -1 && PyErr_Occurred())
    return false;
  if (*count < 0 || *count > INT32_MAX) {
    PyErr_Format(PyExc_ValueError, "a length from 0 to 2^31 - 1, not %zd", *count);
    return false;
  }
  return true;
}


/* The out buffer, writable, C-contiguous and of a C number type that type
** (when given) agrees with, shaped as the result: its kind, its records
** in *room, or -1 with a Python error and the buffer released. */
static int outKind(PyObject *out, PyObject *type, Py_buffer *buffer, bool rows, Py_ssize_t width, Py_ssize_t *room)
{
  if (PyObject_GetBuffer(out, buffer, PyBUF_STRIDES | PyBUF_FORMAT) != 0)
    return -1;
  const char *format = buffer->format != nullptr ? buffer->format : "B";
  int kind = kindOfFormat(buffer->format);
  if (buffer->readonly)
    PyErr_Format(PyExc_TypeError, "array(): out is read-only");
  else if (kind < 0 || ELEMENTS[kind].size != buffer->itemsize)
    PyErr_Format(PyExc_TypeError, "array(): out's format '%s' holds no C number type", format);
  else if (type != nullptr && kindOfType(type) != kind) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_TypeError, "array(): type %R disagrees with out's format '%s' (%s)", type, format,
                   ELEMENTS[kind].names[1]);
  }
  else if (!PyBuffer_IsContiguous(buffer, 'C'))
    PyErr_Format(PyExc_ValueError, "array(): out must be C-contiguous");
  else if (rows && !(buffer->ndim == 2 && buffer->shape[1] == width))
    PyErr_Format(PyExc_ValueError, "array(): out must be of shape (records, %zd) for %zd fields, not of %d "
                 "dimensions%s", width, width, buffer->ndim, buffer->ndim == 2 ? " and another width" : "");
  else if (!rows && buffer->ndim != 1)
    PyErr_Format(PyExc_ValueError, "array(): out must be one-dimensional, not of %d dimensions", buffer->ndim);
  else {
    *room = buffer->shape[0];
    return kind;
  }
  PyBuffer_Release(buffer);
  return -1;
}


/* bytes, the numbers read: a memoryview of them, of kind, in rows of
** width where rows. */
static PyObject *typedView(PyObject *bytes, int kind, bool rows, Py_ssize_t count, Py_ssize_t width)
{
  const Element &element = ELEMENTS[kind];
  if (rows && count == 0) {
    /* a cast's shape takes no 0: an empty buffer of that shape, with no memory behind it */
    static char nothing;
    Py_ssize_t shape[2] = {0, width}, strides[2] = {width * element.size, element.size};
    Py_buffer empty = {};
    empty.buf = &nothing;
    empty.itemsize = element.size;
    empty.format = const_cast<char *>(element.names[2]);
    empty.ndim = 2;
    empty.shape = shape;
    empty.strides = strides;
    return PyMemoryView_FromBuffer(&empty);
  }
  PyObject *memory = PyMemoryView_FromObject(bytes);
  if (memory == nullptr || (kind == UINT8 && !rows))
    return memory;
  PyObject *typed = rows ? PyObject_CallMethod(memory, "cast", "s(nn)", element.names[2], count, width)
                         : PyObject_CallMethod(memory, "cast", "s", element.names[2]);
  Py_DECREF(memory);
  return typed;
}


PyObject *keshelArray(PyObject *, PyObject *args, PyObject *keywords)
{
  static const char *names[] = {"table", "field", "type", "length", "fill", "out", nullptr};
  PyObject *table, *field = Py_None, *type = nullptr, *length = Py_None, *fill = Py_None, *out = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, keywords, "O|O$OOOO:array", const_cast<char **>(names),
                                   &table, &field, &type, &length, &fill, &out))
    return nullptr;
  if (Py_TYPE(table) != TableType)
    return PyErr_Format(PyExc_TypeError, "array() reads a Lua table, not %.200s", Py_TYPE(table)->tp_name);
  bool rows = PyTuple_Check(field);
  Py_ssize_t width = rows ? PyTuple_GET_SIZE(field) : 1;
  if (rows && width == 0)
    return PyErr_Format(PyExc_ValueError, "array(): a tuple of fields names at least one");
  PyObject *const *fields = rows ? PySequence_Fast_ITEMS(field) : field != Py_None ? &field : nullptr;
  Py_ssize_t count = -1, room = -1;
  if (!lengthOf(length, &count))
    return nullptr;
  Py_buffer buffer;
  int kind = out != Py_None ? outKind(out, type, &buffer, rows, width, &room)
           : type != nullptr ? kindOfType(type) : FLOAT64;
  if (kind < 0)
    return nullptr;
  const Element &element = ELEMENTS[kind];
  unsigned char fillValue[8];
  if (fill != Py_None) {
    Problem problem = FILLS[kind](fill, fillValue);
    if (problem == NOT_A_NUMBER && PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "array(): the fill value must be a number, not %.200s", Py_TYPE(fill)->tp_name);
    }
    else if (problem != FINE && !PyErr_Occurred())
      PyErr_Format(problem == RANGE ? PyExc_OverflowError : PyExc_ValueError,
                   "array(): the fill value %R is no %s", fill, element.names[1]);
    if (problem != FINE) {
      if (out != Py_None)
        PyBuffer_Release(&buffer);
      return nullptr;
    }
  }

  Task task = {};
  task.run = readTable;
  task.in.array = {table, fields, width, kind, out != Py_None ? static_cast<char *>(buffer.buf) : nullptr,
                   count, room, fill != Py_None ? fillValue : nullptr};
  PyObject *done = cross(&task);
  if (out != Py_None) {
    PyBuffer_Release(&buffer);
    Py_XDECREF(done);
    if (done == nullptr)
      return nullptr;
    Py_INCREF(out);
    return out;
  }
  if (done == nullptr)
    return nullptr;
  PyObject *typed = typedView(done, kind, rows, task.in.array.count, width);
  Py_DECREF(done);
  return typed;
}

/*
** Numbers in bulk between Lua tables and typed arrays, in one protected
** call each way and with no Python object per number:
**
**   keshel.array(t, field=None, *, type="float64", length=None, fill=None)
**       t[1] .. t[n] (or t[i][field] of each record), each read as Lua's
**       t[k] reads it, into a memoryview of a new bytearray of one C
**       number type; n is #t unless given
**   keshel.store(t, values, field=None)
**       values (anything with the buffer protocol, or a sequence of
**       numbers) into t[1] .. t[n] (or t[i][field]), each written as
**       t[k] = v writes it; lengths and values are checked first
*/

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "Bridge.h"
#include "LuaVersions.h"


/* --- the C number types ----------------------------------------------- */

struct Element {
  const char *names[3];  /* C's (or <stdint.h>'s), numpy's, struct's format */
  char format;
  Py_ssize_t size;
};

enum { FLOAT64, FLOAT32, INT8, UINT8, INT16, UINT16, INT32, UINT32, INT64, UINT64, BOOL, KINDS };

static const Element ELEMENTS[KINDS] = {
  {{"double", "float64", "d"}, 'd', 8},
  {{"float", "float32", "f"}, 'f', 4},
  {{"int8_t", "int8", "b"}, 'b', 1},
  {{"uint8_t", "uint8", "B"}, 'B', 1},
  {{"int16_t", "int16", "h"}, 'h', 2},
  {{"uint16_t", "uint16", "H"}, 'H', 2},
  {{"int32_t", "int32", "i"}, 'i', 4},
  {{"uint32_t", "uint32", "I"}, 'I', 4},
  {{"int64_t", "int64", "q"}, 'q', 8},
  {{"uint64_t", "uint64", "Q"}, 'Q', 8},
  {{"bool", "bool_", "?"}, '?', 1},
};

/* A buffer's format: one native number, maybe with '@', '=' or '<' (on a
** little-endian machine) before it. The kind, or -1. */
static int kindOfFormat(const char *format)
{
  if (format == nullptr)
    return UINT8;
  bool standard = false;
  const uint16_t one = 1;
  bool little = *reinterpret_cast<const unsigned char *>(&one) == 1;
  if (*format == '@')
    format++;
  else if (*format == '=' || (*format == '<' && little)) {
    standard = true;
    format++;
  }
  if (format[0] == '\0' || format[1] != '\0')
    return -1;
  char code = format[0];
  /* long, ssize_t and size_t: by their size here, or by the standard one */
  if (code == 'l' || code == 'L' || code == 'n' || code == 'N') {
    if (standard && (code == 'n' || code == 'N'))
      return -1;
    size_t size = standard ? 4 : code == 'l' || code == 'L' ? sizeof(long) : sizeof(size_t);
    bool sign = code == 'l' || code == 'n';
    code = size == 8 ? (sign ? 'q' : 'Q') : (sign ? 'i' : 'I');
  }
  for (int kind = 0; kind < KINDS; kind++) {
    if (ELEMENTS[kind].format == code)
      return kind;
  }
  return -1;
}


/* type=: a name of ELEMENTS, a numpy dtype (its name) or numpy scalar type
** (its __name__); -1 with a Python error for any other. */
static int kindOfType(PyObject *type)
{
  PyObject *name = nullptr;
  if (PyUnicode_Check(type)) {
    name = type;
    Py_INCREF(name);
  }
  else {
    name = PyObject_GetAttrString(type, PyType_Check(type) ? "__name__" : "name");
    if (name == nullptr)
      PyErr_Clear();
    else if (!PyUnicode_Check(name) || (PyType_Check(type) && PyUnicode_CompareWithASCIIString(name, "float") == 0))
      Py_CLEAR(name);  /* Python's float names no C type */
  }
  const char *text = name != nullptr ? PyUnicode_AsUTF8(name) : nullptr;
  int found = -1;
  for (int kind = 0; text != nullptr && found < 0 && kind < KINDS; kind++) {
    for (const char *known : ELEMENTS[kind].names) {
      if (std::strcmp(text, known) == 0)
        found = kind;
    }
  }
  if (found < 0 && text != nullptr && text[0] != '\0' && text[1] == '\0')
    found = kindOfFormat(text);
  Py_XDECREF(name);
  if (found < 0 && !PyErr_Occurred())
    PyErr_Format(PyExc_TypeError, "%R is not a C number type: name one as C, numpy or struct "
                 "name it ('double', 'float32', 'int64_t', 'uint8', 'i', 'bool', ...)", type);
  return found;
}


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


static void describeProblem(lua_State *L, int index, Problem problem, Py_ssize_t i, const ArrayInput &in)
{
  PyObject *where = place(i, in.field);
  if (where == nullptr)
    return;
  const char *kind = ELEMENTS[in.kind].names[1];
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
    PyErr_Format(PyExc_ValueError, "array(): %U is %s, not a whole number for %s", where, number, kind);
  else
    PyErr_Format(PyExc_OverflowError, "array(): %U is %s, out of %s's range", where, number, kind);
  Py_DECREF(where);
}


/* --- tables into arrays ----------------------------------------------- */

/* Values left on the Lua stack between two resets of it, per item: a loop
** resets it once a chunk, and prints what a nested Main left pending. */
#define CHUNK 32

static inline void nextChunk(lua_State *L, int base)
{
  lua_settop(L, base);
  if (PyErr_Occurred())
    printError();
}


/* The table's item i + 1 on top: Lua's t[k], raw when t has no metatable. */
static inline void pushItem(lua_State *L, bool raw, Py_ssize_t i)
{
  if (raw)
    lua_rawgeti(L, 1, static_cast<int>(i + 1));
  else {
    lua_pushinteger(L, static_cast<lua_Integer>(i + 1));
    lua_gettable(L, 1);
  }
}


/* Whether the value on top can be indexed as a record; nil is a missing
** one. A table is indexed by Lua itself, metamethods and all. */
static inline bool isRecord(lua_State *L, int type)
{
  if (type == LUA_TTABLE || type == LUA_TNIL)
    return true;
  if (!lua_getmetatable(L, -1))
    return false;
  lua_pop(L, 1);
  return true;
}


static void notARecord(lua_State *L, const char *call, Py_ssize_t i, int type)
{
  PyErr_Format(PyExc_TypeError, "%s(): t[%zd] is a %s, not a record", call, i, lua_typename(L, type));
}


/* A value that is not a number of T: the fill value, or a Python error. */
template <typename T>
static bool problem(lua_State *L, Problem problem, Py_ssize_t i, const ArrayInput &in, T *out)
{
  if ((problem == MISSING || problem == NOT_A_NUMBER) && in.fill != nullptr) {
    std::memcpy(out, in.fill, sizeof *out);
    return true;
  }
  if (PyErr_Occurred())
    printError();
  describeProblem(L, -1, problem, i + 1, in);
  return false;
}


/* Stack: 1 the table, 2 the field's key (when there is one). The loops
** run not busy: they make no Python object, and a metamethod may call
** Python. */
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
    if (found != FINE && !problem(L, found, i, in, &out[i]))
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
    if (found != FINE && !problem(L, found, i, in, &out[i]))
      return false;
  }
  return true;
}


template <typename T>
static int readArray(lua_State *L, Task *task)
{
  const ArrayInput &in = task->in.array;
  bool raw = !lua_getmetatable(L, 1);
  luaL_checkstack(L, 2 * CHUNK + CROSSING_SLOTS, "no room on the Lua stack for the numbers");
  setBusy(0);
  if (!(in.field != nullptr ? readFields<T>(L, in, raw) : readItems<T>(L, in, raw))) {
    task->failed = true;
    return 0;
  }
  nextChunk(L, 1);
  Py_INCREF(Py_None);
  task->owned.result = Py_None;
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


static int pushTableAndField(lua_State *L, Task *task, PyObject *table, PyObject *field)
{
  lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(table));
  if (field != nullptr && !pushPython(L, field, task)) {
    task->failed = true;
    return 0;
  }
  return 1;
}


static int readTable(lua_State *L, Task *task)
{
  const ArrayInput &in = task->in.array;
  if (!pushTableAndField(L, task, in.table, in.field))
    return 0;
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


PyObject *keshelArray(PyObject *, PyObject *args, PyObject *keywords)
{
  static const char *names[] = {"table", "field", "type", "length", "fill", nullptr};
  PyObject *table, *field = Py_None, *type = nullptr, *length = Py_None, *fill = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, keywords, "O|O$OOO:array", const_cast<char **>(names),
                                   &table, &field, &type, &length, &fill))
    return nullptr;
  if (Py_TYPE(table) != TableType)
    return PyErr_Format(PyExc_TypeError, "array() reads a Lua table, not %.200s", Py_TYPE(table)->tp_name);
  int kind = type != nullptr ? kindOfType(type) : FLOAT64;
  Py_ssize_t count = -1;
  if (kind < 0 || !lengthOf(length, &count))
    return nullptr;
  const Element &element = ELEMENTS[kind];
  unsigned char fillValue[8];
  if (fill != Py_None) {
    Problem problem = FILLS[kind](fill, fillValue);
    if (problem == NOT_A_NUMBER && PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return PyErr_Format(PyExc_TypeError, "array(): the fill value must be a number, not %.200s",
                          Py_TYPE(fill)->tp_name);
    }
    if (problem != FINE) {
      if (!PyErr_Occurred())
        PyErr_Format(problem == RANGE ? PyExc_OverflowError : PyExc_ValueError,
                     "array(): the fill value %R is no %s", fill, element.names[1]);
      return nullptr;
    }
  }
  if (count < 0) {
    int top;
    lua_State *L = enter(&top);
    if (L == nullptr)
      return nullptr;
    lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(table));
    size_t size = lua_rawlen(L, -1);
    lua_pop(L, 1);
    count = static_cast<Py_ssize_t>(size < INT32_MAX ? size : INT32_MAX);
  }
  PyObject *bytes = PyByteArray_FromStringAndSize(nullptr, count * element.size);
  if (bytes == nullptr)
    return nullptr;

  Task task = {};
  task.run = readTable;
  task.in.array = {table, field != Py_None ? field : nullptr, kind, PyByteArray_AS_STRING(bytes), count,
                   fill != Py_None ? fillValue : nullptr};
  PyObject *done = cross(&task);
  if (done == nullptr) {
    Py_DECREF(bytes);
    return nullptr;
  }
  Py_DECREF(done);
  PyObject *memory = PyMemoryView_FromObject(bytes);
  Py_DECREF(bytes);
  if (memory == nullptr || kind == UINT8)
    return memory;
  PyObject *typed = PyObject_CallMethod(memory, "cast", "s", element.names[2]);
  Py_DECREF(memory);
  return typed;
}


/* --- arrays into tables ----------------------------------------------- */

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
static bool scalarOf(const char *item, Scalar *scalar)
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

typedef bool (*ScalarReader)(const char *item, Scalar *scalar);

static const ScalarReader SCALARS[KINDS] = {
  scalarOf<double>, scalarOf<float>, scalarOf<int8_t>, scalarOf<uint8_t>, scalarOf<int16_t>,
  scalarOf<uint16_t>, scalarOf<int32_t>, scalarOf<uint32_t>, scalarOf<int64_t>, scalarOf<uint64_t>,
  scalarOf<bool>,
};


/* values as scalars: a PyMem block of *count, or null with a Python error. */
static Scalar *scalarsOf(PyObject *values, Py_ssize_t *count)
{
  Scalar *scalars = nullptr;
  if (PyObject_CheckBuffer(values)) {
    Py_buffer buffer;
    if (PyObject_GetBuffer(values, &buffer, PyBUF_STRIDES | PyBUF_FORMAT) != 0)
      return nullptr;
    int kind = kindOfFormat(buffer.format);
    if (buffer.ndim != 1 || kind < 0 || ELEMENTS[kind].size != buffer.itemsize) {
      if (buffer.ndim != 1)
        PyErr_Format(PyExc_ValueError, "store() writes a one-dimensional array, not one of %d dimensions",
                     buffer.ndim);
      else
        PyErr_Format(PyExc_TypeError, "store(): an array of format '%s' holds no C number type",
                     buffer.format != nullptr ? buffer.format : "B");
      PyBuffer_Release(&buffer);
      return nullptr;
    }
    *count = buffer.shape[0];
    scalars = PyMem_New(Scalar, *count > 0 ? *count : 1);
    if (scalars == nullptr)
      PyErr_NoMemory();
    for (Py_ssize_t i = 0; scalars != nullptr && i < *count; i++) {
      const char *item = static_cast<const char *>(buffer.buf) + i * buffer.strides[0];
      if (!SCALARS[kind](item, &scalars[i])) {
        PyErr_Format(PyExc_OverflowError, "store(): values[%zd] cannot be held exactly by a Lua number", i);
        PyMem_Free(scalars);
        scalars = nullptr;
      }
    }
    PyBuffer_Release(&buffer);
    return scalars;
  }

  PyObject *sequence = PySequence_Fast(values, "store() writes an array or a sequence of numbers");
  if (sequence == nullptr)
    return nullptr;
  *count = PySequence_Fast_GET_SIZE(sequence);
  scalars = PyMem_New(Scalar, *count > 0 ? *count : 1);
  if (scalars == nullptr)
    PyErr_NoMemory();
  for (Py_ssize_t i = 0; scalars != nullptr && i < *count; i++) {
    PyObject *item = PySequence_Fast_GET_ITEM(sequence, i);
    Scalar &scalar = scalars[i];
    scalar = Scalar();
    scalar.boolean = PyBool_Check(item);
    bool ok = true;
    if (scalar.boolean)
      scalar.number = item == Py_True;
    else if (PyLong_Check(item) || (!PyFloat_Check(item) && PyIndex_Check(item))) {
      PyObject *integer = PyNumber_Index(item);
#if defined(VANTOR_LUA_INTEGERS)
      int overflow = 0;
      scalar.isInteger = true;
      scalar.integer = integer != nullptr ? PyLong_AsLongLongAndOverflow(integer, &overflow) : 0;
      ok = integer != nullptr && !(scalar.integer == -1 && PyErr_Occurred());
      if (ok && overflow != 0) {
        PyErr_SetString(PyExc_OverflowError, "past a Lua integer's 64 bits");
        ok = false;
      }
#else
      ok = integer != nullptr && integerToLua(integer, &scalar.number);
#endif
      Py_XDECREF(integer);
    }
    else if (PyFloat_Check(item) || Py_TYPE(item)->tp_as_number != nullptr) {
      scalar.number = PyFloat_AsDouble(item);
      ok = !(scalar.number == -1.0 && PyErr_Occurred());
      if (!ok && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "store(): values[%zd] is a %.200s, not a number", i,
                     Py_TYPE(item)->tp_name);
      }
    }
    else {
      PyErr_Format(PyExc_TypeError, "store(): values[%zd] is a %.200s, not a number", i, Py_TYPE(item)->tp_name);
      ok = false;
    }
    if (!ok && PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_OverflowError, "store(): values[%zd] cannot be held exactly by a Lua number", i);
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
  if (!pushTableAndField(L, task, in.table, in.field))
    return 0;
  size_t length = lua_rawlen(L, 1);
  if (static_cast<Py_ssize_t>(length) != in.count && !(in.field == nullptr && length == 0)) {
    PyErr_Format(PyExc_ValueError, "store(): %zd values for a table of length %zu%s", in.count, length,
                 in.field == nullptr ? " (a sequence takes as many, or an empty table any number)" : "");
    task->failed = true;
    return 0;
  }
  bool raw = !lua_getmetatable(L, 1);
  int base = in.field != nullptr ? 2 : 1;
  luaL_checkstack(L, CHUNK + CROSSING_SLOTS, "no room on the Lua stack for the numbers");
  setBusy(0);
  for (Py_ssize_t i = 0; i < in.count; i++) {
    if (i % CHUNK == 0)
      nextChunk(L, base);
    if (in.field == nullptr) {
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
    lua_pushvalue(L, 2);
    pushScalar(L, in.scalars[i]);
    lua_settable(L, -3);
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
  Py_ssize_t count = 0;
  Scalar *scalars = scalarsOf(values, &count);
  if (scalars == nullptr)
    return nullptr;
  if (count > INT32_MAX) {
    PyMem_Free(scalars);
    return PyErr_Format(PyExc_ValueError, "store(): %zd values are more than Lua's indices reach", count);
  }
  Task task = {};
  task.run = writeTable;
  task.in.store = {table, field != Py_None ? field : nullptr, scalars, count};
  PyObject *result = cross(&task);
  PyMem_Free(scalars);
  return result;
}

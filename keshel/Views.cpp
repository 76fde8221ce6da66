/*
** What every view shares: its reference, given back as it goes; its hash
** and equality, the Lua value's identity; its repr.
*/

#include <cstdint>

#include "Views.h"


PyTypeObject *ViewType = nullptr;
PyTypeObject *TableType = nullptr, *FunctionType = nullptr, *ObjectType = nullptr;


static void viewDealloc(PyObject *self)
{
  PyTypeObject *type = Py_TYPE(self);
  State *state = reinterpret_cast<View *>(self)->state;
  releaseRef(state, reinterpret_cast<View *>(self)->ref);
  state->views--;
  dropState(state);
  if (reinterpret_cast<View *>(self)->layout != nullptr)
    PyMem_Free(reinterpret_cast<View *>(self)->layout);
  type->tp_free(self);
#if PY_VERSION_HEX >= 0x03080000
  Py_DECREF(type);  /* instances of heap types hold their type */
#endif
}


static Py_hash_t viewHash(PyObject *self)
{
  /* addresses are aligned: their low bits say nothing */
  uintptr_t address = reinterpret_cast<uintptr_t>(reinterpret_cast<View *>(self)->pointer);
  Py_hash_t hash = static_cast<Py_hash_t>(address >> 4 | address << (8 * sizeof(address) - 4));
  return hash == -1 ? -2 : hash;
}


/* The same Lua value, whatever view shows it. */
static PyObject *viewCompare(PyObject *self, PyObject *other, int op)
{
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self))
    Py_RETURN_NOTIMPLEMENTED;
  const View *a = reinterpret_cast<View *>(self), *b = reinterpret_cast<View *>(other);
  bool same = a->pointer == b->pointer && a->state == b->state;
  return PyBool_FromLong(same == (op == Py_EQ));
}


/* Each view type's repr, with what it shows. */
PyObject *viewRepr(PyObject *self, const char *kind)
{
  return PyUnicode_FromFormat("<Lua %s %p>", kind, reinterpret_cast<View *>(self)->pointer);
}


void refuseView(PyObject *view)
{
  refuse(reinterpret_cast<View *>(view)->state->bridge == nullptr
         ? "the host's Lua state is closed"
         : "this Lua value belongs to another Lua state than the one calling");
}


bool pushView(lua_State *L, PyObject *view)
{
  if (!isCallingView(view)) {
    refuseView(view);
    return false;
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(view));
  return true;
}


static PyType_Slot viewSlots[] = {
  {Py_tp_dealloc, reinterpret_cast<void *>(viewDealloc)},
  {Py_tp_hash, reinterpret_cast<void *>(viewHash)},
  {Py_tp_richcompare, reinterpret_cast<void *>(viewCompare)},
  {Py_tp_doc, const_cast<char *>("A view of a Lua value.")},
  {0, nullptr}
};

PyType_Spec ViewSpec = {"keshel.View", sizeof(View), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, viewSlots};

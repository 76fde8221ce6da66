/*
** Views: Python objects that hold a Lua value, by a registry reference.
** A table, a function or any other value, each its own type over the
** view type, which the module does not name.
*/
#ifndef KESHEL_VIEWS_H
#define KESHEL_VIEWS_H

#include "Crossing.h"

/* Python calls a function view through vectorcall where the version has
** it for types like these. */
#if PY_VERSION_HEX >= 0x03090000
#define KESHEL_VECTORCALL 1
#endif

extern PyTypeObject *ViewType;  /* the base of the three below, in no module's namespace */
extern PyTypeObject *TableType, *FunctionType, *ObjectType;

struct Layout;
struct View {
  PyObject_HEAD
  int ref;              /* registry reference to the Lua value */
  State *state;         /* the Lua state whose value it is */
  const void *pointer;  /* its address: identity and hash */
  Layout *layout;       /* what its buffer shows, once learned (Buffers.cpp); freed with the view */
#if defined(KESHEL_VECTORCALL)
  vectorcallfunc call;
#endif
};
/* The view type, without its buffer slot: the module gives it the one of
** Buffers.cpp once made, since that one reads its buffer through Lua. */
extern PyType_Spec ViewSpec;

/* The view types are final: each has the view type for its base. */
inline bool isView(PyObject *object)
{
  assert(ViewType != nullptr);
  return Py_TYPE(object)->tp_base == ViewType;
}
inline int viewRef(PyObject *view)
{
  assert(isView(view));
  return reinterpret_cast<View *>(view)->ref;
}
PyObject *viewRepr(PyObject *self, const char *kind);

/* The view's value belongs to the state of the call in progress. */
inline bool isCallingView(PyObject *view)
{
  return reinterpret_cast<View *>(view)->state == callState;
}
/* The LuaError of a view that belongs to another state than the calling
** one, or to a closed one. */
void refuseView(PyObject *view);
/* Pushes the view's value, or sets refuseView's error and returns false;
** inside a protected call. */
bool pushView(lua_State *L, PyObject *view);
/* enter, for work on the view's value. */
inline lua_State *enterWith(PyObject *view, int *top)
{
  lua_State *L = enter(top);
  if (L != nullptr && !isCallingView(view)) {
    refuseView(view);
    return nullptr;
  }
  return L;
}

#endif

/*
** Whole copies of Lua tables.
*/
#ifndef KESHEL_COPIES_H
#define KESHEL_COPIES_H

#include "Views.h"

/* table, a table view, borrowed. Gives a new list (a sequence 1..n) or
** dict copy of it, its values converted (tables too, when recursive);
** null with a Python error. */
PyObject *copyTable(PyObject *table, bool recursive);

#endif

/*
** Table views: keshel.Table, a live view of a Lua table, and its iterator.
*/
#ifndef KESHEL_TABLES_H
#define KESHEL_TABLES_H

#include "Views.h"

extern PyTypeObject *IteratorType;
extern PyType_Spec TableSpec, IteratorSpec;

#endif

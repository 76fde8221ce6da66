/*
** What the module looks up in the host library beside Singleton, which it
** links: entries that a host's own library may lack.
*/
#ifndef VANTOR_HOST_LIBRARY_H
#define VANTOR_HOST_LIBRARY_H

struct lua_State;

/* The per-call binding, Keshel::Bind: null where the library has none. */
typedef void (*BindEntry)(lua_State *L);
BindEntry hostBindEntry();

#endif

/*
** inittab: preloaded into a host (LD_PRELOAD), stands in for the
** interpreter's PyImport_AppendInittab and refuses the built-in module that
** VANTOR_REFUSED_INITTAB names, as the interpreter does when it has no
** memory left for its table; any other goes to the interpreter's own.
*/

#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

struct _object;
typedef _object *(*InitFunction)();

extern "C" __attribute__((visibility("default"))) int PyImport_AppendInittab(
  const char *name, InitFunction init)
{
  const char *refused = std::getenv("VANTOR_REFUSED_INITTAB");
  if (refused != nullptr && std::strcmp(refused, name) == 0)
    return -1;
  typedef int (*Append)(const char *, InitFunction);
  Append append = reinterpret_cast<Append>(dlsym(RTLD_NEXT, "PyImport_AppendInittab"));
  return append != nullptr ? append(name, init) : -1;
}

/*
** The host library's optional entries, found by name in the library that
** holds Singleton, which may be local to the module's own handle.
*/

#include "HostLibrary.h"
#include "Keshel.h"


#if defined(_WIN32)
/* --- Windows ---------------------------------------------------------- */
#include <windows.h>

BindEntry hostBindEntry()
{
  HMODULE keshel;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                          GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&Keshel::Singleton), &keshel))
    return nullptr;
  return reinterpret_cast<BindEntry>(
    reinterpret_cast<void *>(GetProcAddress(keshel, KESHEL_BIND_WINDOWS_NAME)));
}
#else
/* --- POSIX ------------------------------------------------------------ */
#include <dlfcn.h>

BindEntry hostBindEntry()
{
  Dl_info info;
  if (!dladdr(reinterpret_cast<void *>(&Keshel::Singleton), &info) || info.dli_fname == nullptr)
    return nullptr;
  void *keshel = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (keshel == nullptr)
    return nullptr;
  BindEntry entry = reinterpret_cast<BindEntry>(dlsym(keshel, KESHEL_BIND_NAME));
  dlclose(keshel);
  return entry;
}
#endif

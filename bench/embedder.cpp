/*
** bench-embedder: the least a C++ program does to run the Python package
** in AI under the working directory as the module starts it: one call of
** Core.Load and one of Core.Main. Like the module, it never finalizes.
*/

#include "start.h"


int main()
{
  PyObject *core = startCore();
  if (core == nullptr)
    return 1;
  return callCore(core, "Load") && callCore(core, "Main") ? 0 : 1;
}

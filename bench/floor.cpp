/*
** bench-floor: the interpreter calls of one dispatch call, made from a
** C++ loop with no Lua around them. Run in a working directory whose
** AI/Core.py has the Main to call.
*/

#include <benchmark/benchmark.h>

#include "start.h"


static PyObject *core = nullptr;


/* What the module's dispatch does per call, Lua and its C call aside. */
static void dispatchFloor(benchmark::State &state)
{
  for (auto _ : state) {
    benchmark::DoNotOptimize(Py_IsInitialized());
    if (PyErr_Occurred()) {
      PyErr_PrintEx(0);
      PyErr_Clear();
    }
    PyObject *fetched = PyObject_GetAttrString(core, "Main");
    if (fetched == nullptr)
      continue;
    Py_XDECREF(PyObject_CallObject(fetched, nullptr));
    Py_XDECREF(fetched);
  }
}
BENCHMARK(dispatchFloor);


int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 2;
  core = startCore();
  if (core == nullptr || !callCore(core, "Load"))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

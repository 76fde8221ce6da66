/*
** bench-floor: the interpreter calls of one dispatch call, made from a
** C++ loop with no Lua around them, in a process of their own. Run in a
** working directory whose AI/Core.py has the Main to call.
*/

#include <benchmark/benchmark.h>

#include "dispatch.h"
#include "start.h"


static PyObject *core = nullptr;
static PyObject *mainName = nullptr;


static void dispatchFloor(benchmark::State &state)
{
  for (auto _ : state)
    dispatchCalls(core, mainName);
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
  mainName = PyUnicode_InternFromString("Main");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

/*
** bench-floor: the interpreter calls of one dispatch call, with the lock
** taken and given back around them as the module does, made from a C++
** loop with no Lua around them, in a process of their own. Run in a
** working directory whose AI/Core.py has the Main to call.
*/

#include <benchmark/benchmark.h>

#include "dispatch.h"
#include "start.h"


static PyObject *core = nullptr;
static PyObject *mainName = nullptr;


static void dispatchOnce(lua_State *)
{
  dispatchCalls(core, mainName);
}


/* Each call takes the interpreter's lock and gives it back, as the
** module's calls do. */
static void dispatchFloor(benchmark::State &state)
{
  for (auto _ : state)
    asCall(dispatchOnce, nullptr);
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
  releaseInterpreter();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

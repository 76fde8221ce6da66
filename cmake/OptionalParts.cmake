# VANTOR_TESTS and VANTOR_BENCH: the tests' programs and the benchmark, on
# where what they need is found (the stock Lua hosts of the build's Lua and
# pytest that run the tests, Google Benchmark for the benchmark's floor) and
# off otherwise. The configure output says which, and what is missing.

include(CMakeDependentOption)
find_program(VANTOR_STOCK_LUA lua${VANTOR_LUA})
if(VANTOR_LUA STREQUAL "5.1")
  find_program(VANTOR_LUAJIT luajit)
else()
  set(VANTOR_LUAJIT ON)  # LuaJIT serves the 5.1 build only
endif()
find_program(VANTOR_PYTEST NAMES pytest-3 pytest)
find_package(benchmark QUIET)

# vantor_optional_part(OPTION TEXT NAME VARIABLE [NAME VARIABLE...]): OPTION,
# on by default when every VARIABLE is true, and a line that tells of it.
function(vantor_optional_part option text)
  set(needs "")
  set(missing "")
  while(ARGN)
    list(POP_FRONT ARGN name variable)
    list(APPEND needs ${variable})
    if(NOT ${variable})
      list(APPEND missing ${name})
    endif()
  endwhile()
  cmake_dependent_option(${option} "Build ${text}" ON "${needs}" OFF)
  if(missing)
    list(JOIN missing ", " missing)
    message(STATUS "Building ${text} (${option}): OFF, not found: ${missing}")
  else()
    message(STATUS "Building ${text} (${option}): ${${option}}")
  endif()
endfunction()

vantor_optional_part(VANTOR_TESTS "the tests' programs"
  lua${VANTOR_LUA} VANTOR_STOCK_LUA luajit VANTOR_LUAJIT pytest VANTOR_PYTEST)
vantor_optional_part(VANTOR_BENCH "the benchmark" "Google Benchmark" benchmark_FOUND)

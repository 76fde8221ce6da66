# Cross-builds Vantor for 64-bit Windows with mingw-w64, against the Windows
# Lua 5.1 and CPython that windows/build-deps.sh builds into its cache:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=windows/toolchain.cmake
# VANTOR_WINDOWS_DEPS names that folder; left out, the script is run to find
# (or make) it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# The posix thread model: the runner's threads are C++ ones, which the
# win32 model of this compiler does not have.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_DLLTOOL x86_64-w64-mingw32-dlltool)

if(NOT VANTOR_WINDOWS_DEPS)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/build-deps.sh
    OUTPUT_VARIABLE _vantor_deps OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE ".*\n" "" _vantor_deps "${_vantor_deps}")
  set(VANTOR_WINDOWS_DEPS ${_vantor_deps} CACHE PATH "Windows Lua 5.1 and CPython (windows/build-deps.sh)")
endif()
# The compiler checks read this file again without the cache.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTOR_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VANTOR_WINDOWS_DEPS}/lua ${VANTOR_WINDOWS_DEPS}/python)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${VANTOR_WINDOWS_DEPS}/lua/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# The CPython built there, unless another one's headers and DLL are given.
file(GLOB _vantor_python_library ${VANTOR_WINDOWS_DEPS}/python/libs/libpython3*.dll.a)
set(Python3_INCLUDE_DIR ${VANTOR_WINDOWS_DEPS}/python/include CACHE PATH "CPython's headers")
set(Python3_LIBRARY ${_vantor_python_library} CACHE FILEPATH "CPython's DLL or import library")

# The compiler's runtime and its threads library go into each file: no DLL
# of theirs to ship.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static")
endforeach()

# Finds the Python to embed (Python3::Python) and checks that it is the one
# asked for: a shared CPython whose headers and library are its own. Sets
# VANTOR_PYTHON_HOME, the prefix the module gives the interpreter as its home,
# and VANTOR_PYTHON_EXECUTABLE, the interpreter it names in sys.executable.

# A cross-build cannot run the target's interpreter: it takes the headers and
# the library that the toolchain file names, and the module finds its home
# from the DLL it loaded.
if(CMAKE_CROSSCOMPILING)
  find_package(Python3 REQUIRED COMPONENTS Development.Embed)
  message(STATUS "Python ${Python3_VERSION}: ${Python3_LIBRARIES}")
  return()
endif()

# Unless told which Python to use, take the system's own, not whatever
# python3 comes first on PATH or in an active virtualenv.
if(NOT Python3_ROOT_DIR AND NOT Python3_EXECUTABLE)
  set(CMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH OFF)
  set(Python3_FIND_VIRTUALENV STANDARD)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Embed)
unset(CMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH)
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.base_prefix if sys.base_prefix == sys.base_exec_prefix else sys.base_prefix + ':' + sys.base_exec_prefix)"
  OUTPUT_VARIABLE VANTOR_PYTHON_HOME OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Python ${Python3_VERSION}: ${Python3_LIBRARIES} (home ${VANTOR_PYTHON_HOME})")

# Python3_ROOT_DIR is only a hint to FindPython3: when nothing there suits it
# (or it does not know the version there), it quietly takes another Python.
# Stop unless the interpreter comes from the prefix asked for and the headers
# and the shared library are that interpreter's own.
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c "import sys, sysconfig; print(sys.executable, sysconfig.get_config_var('INCLUDEPY'), sysconfig.get_config_var('LIBDIR'), sysconfig.get_config_var('LDLIBRARY') if sysconfig.get_config_var('Py_ENABLE_SHARED') else 'no shared library', sep=';')"
  OUTPUT_VARIABLE _vantor_python OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
list(GET _vantor_python 0 VANTOR_PYTHON_EXECUTABLE)
list(GET _vantor_python 1 _vantor_python_include)
list(GET _vantor_python 2 _vantor_python_libdir)
list(GET _vantor_python 3 _vantor_python_library)
set(_vantor_found "found ${Python3_EXECUTABLE} (Python ${Python3_VERSION}, running ${VANTOR_PYTHON_EXECUTABLE})")
if(Python3_ROOT_DIR)
  get_filename_component(_vantor_root "${Python3_ROOT_DIR}" REALPATH)
  get_filename_component(_vantor_bin "${VANTOR_PYTHON_EXECUTABLE}" DIRECTORY)
  get_filename_component(_vantor_bin "${_vantor_bin}" REALPATH)
  string(FIND "${_vantor_bin}/" "${_vantor_root}/" _vantor_at)
  if(NOT _vantor_at EQUAL 0)
    message(FATAL_ERROR "Python3_ROOT_DIR is ${Python3_ROOT_DIR}, but CMake ${_vantor_found}, "
      "which is not under it. Give the prefix of a shared CPython 3 installation "
      "(the folder that holds bin/python3), or its interpreter as Python3_EXECUTABLE.")
  endif()
endif()
get_filename_component(_vantor_include "${Python3_INCLUDE_DIRS}" REALPATH)
get_filename_component(_vantor_python_include "${_vantor_python_include}" REALPATH)
list(GET Python3_LIBRARIES 0 _vantor_library)
get_filename_component(_vantor_library "${_vantor_library}" REALPATH)
get_filename_component(_vantor_python_libfile "${_vantor_python_libdir}/${_vantor_python_library}" REALPATH)
if(NOT _vantor_include STREQUAL _vantor_python_include OR NOT _vantor_library STREQUAL _vantor_python_libfile)
  message(FATAL_ERROR "CMake ${_vantor_found} with the headers ${Python3_INCLUDE_DIRS} and the "
    "library ${Python3_LIBRARIES}, but that interpreter's own are ${_vantor_python_include} and "
    "${_vantor_python_libdir}/${_vantor_python_library}: the build needs a shared CPython whose "
    "headers and library are installed with it.")
endif()

# Where installing puts vantor-run, the module and the host library: by
# default PREFIX/bin/vantor-run, PREFIX/lib/Vantor beside libKeshel and
# PREFIX/include/Vantor.h for native hosts, for Lua 5.1; for another Lua
# PREFIX/bin/vantor-run5.4 and PREFIX/lib/lua/5.4/lib/Vantor (where the
# stock interpreter's C path looks, under /usr/local), so that builds for
# several Luas share a prefix. A host's Lua finds lib/Vantor under a folder
# on its C path. A LuaRocks tree names folders of its own, and moves the
# files after installing: the runner's path to the module is then its to
# give, @VANTOR_LUA@ in it the version.

if(VANTOR_LUA STREQUAL "5.1")
  set(_vantor_cpathdir .)
else()
  set(_vantor_cpathdir lib/lua/${VANTOR_LUA})
endif()
set(VANTOR_INSTALL_BINDIR bin CACHE STRING "Folder of vantor-run, under the prefix unless absolute")
set(VANTOR_INSTALL_CPATHDIR ${_vantor_cpathdir} CACHE STRING
  "Folder on Lua's C path whose lib/ gets Vantor and Keshel, under the prefix unless absolute")
set(VANTOR_INSTALL_RUNNER_TO_LIB "" CACHE STRING
  "Path from the installed vantor-run's folder to the module's (empty: from the two folders)")
set(_vantor_libdir lib)
if(NOT VANTOR_INSTALL_CPATHDIR STREQUAL ".")
  set(_vantor_libdir ${VANTOR_INSTALL_CPATHDIR}/lib)
endif()
install(TARGETS vantor-run RUNTIME DESTINATION ${VANTOR_INSTALL_BINDIR})
install(TARGETS Vantor Keshel LIBRARY DESTINATION ${_vantor_libdir} RUNTIME DESTINATION ${_vantor_libdir})
install(FILES module/Vantor.h keshel/Keshel.h DESTINATION include)

# The runner links the module: its run path leads from the one to the other.
string(CONFIGURE "${VANTOR_INSTALL_RUNNER_TO_LIB}" _vantor_runner_to_lib @ONLY)
if(NOT _vantor_runner_to_lib)
  get_filename_component(_vantor_bindir "${VANTOR_INSTALL_BINDIR}" ABSOLUTE BASE_DIR "${CMAKE_INSTALL_PREFIX}")
  get_filename_component(_vantor_libdir "${_vantor_libdir}" ABSOLUTE BASE_DIR "${CMAKE_INSTALL_PREFIX}")
  file(RELATIVE_PATH _vantor_runner_to_lib "${_vantor_bindir}" "${_vantor_libdir}")
endif()
set_target_properties(vantor-run PROPERTIES INSTALL_RPATH "$ORIGIN/${_vantor_runner_to_lib}")

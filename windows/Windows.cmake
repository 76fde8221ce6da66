# What a Windows host expects of the files: lib/Vantor.dll, Keshel.dll with
# no prefix beside the host, and the names that the Windows toolchain gives
# Init and Keshel::Singleton (the .def files here).
set_target_properties(Keshel PROPERTIES PREFIX "")
target_sources(Keshel PRIVATE windows/Keshel.def)
set_target_properties(Vantor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
target_sources(Vantor PRIVATE windows/Vantor.def)

# Keshel's import library is the one a host's own Keshel.dll would come
# with: made from Keshel-import.def, it binds g++'s name for Singleton to
# the Windows name, which is what the module then imports.
add_custom_command(TARGET Keshel POST_BUILD
  COMMAND ${CMAKE_DLLTOOL} --input-def ${CMAKE_CURRENT_SOURCE_DIR}/windows/Keshel-import.def
          --output-lib $<TARGET_LINKER_FILE:Keshel>
  VERBATIM)

# vantor_page(VARIABLE FILE): the page FILE with the parts that the
# project's pages share (pages/) put in, in VARIABLE. A part goes where a
# line of the page names it in a comment, as <!-- pages/head.html --> or
# /* pages/charts.js */; a change to the page or to a part configures again.

set(VANTOR_PAGES ${CMAKE_CURRENT_LIST_DIR}/../pages)

function(vantor_page variable file)
  file(READ ${file} page)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  string(REGEX MATCHALL "[^\n]*(<!--|/\\*) pages/[A-Za-z0-9_.-]+ (-->|\\*/)\n" marks "${page}")
  foreach(mark ${marks})
    string(REGEX REPLACE ".*pages/([A-Za-z0-9_.-]+).*" "\\1" name "${mark}")
    get_filename_component(part ${VANTOR_PAGES}/${name} ABSOLUTE)
    if(NOT EXISTS ${part})
      message(FATAL_ERROR "${file} names pages/${name}, which is not there")
    endif()
    file(READ ${part} text)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${part})
    string(REPLACE "${mark}" "${text}" page "${page}")
  endforeach()
  set(${variable} "${page}" PARENT_SCOPE)
endfunction()

# Builds the web folder into the program: every file under web/ becomes bytes
# in the binary (assembled with .incbin), listed by its path from the folder.
file(GLOB_RECURSE WEB_FILES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/web ${CMAKE_SOURCE_DIR}/web/*)
list(FILTER WEB_FILES EXCLUDE REGEX "(^|/)\\.")
foreach(required vendor/xterm.js vendor/xterm.css vendor/addon-fit.js)
  if(NOT required IN_LIST WEB_FILES)
    message(FATAL_ERROR "web/${required} is missing: run 'make deps' first")
  endif()
endforeach()
set(WEB_EMBED_SOURCE ${CMAKE_BINARY_DIR}/web_embed.cpp)
set(_web_abs)
foreach(f ${WEB_FILES})
  list(APPEND _web_abs ${CMAKE_SOURCE_DIR}/web/${f})
endforeach()
string(REPLACE ";" "|" _web_list "${WEB_FILES}")
add_custom_command(
  OUTPUT ${WEB_EMBED_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}/web "-DFILES=${_web_list}" -DOUT=${WEB_EMBED_SOURCE}
          -P ${CMAKE_SOURCE_DIR}/cmake/web_embed.cmake
  DEPENDS ${_web_abs} ${CMAKE_SOURCE_DIR}/cmake/web_embed.cmake
  COMMENT "Embedding the web folder"
  VERBATIM)
# The generated file names the web files only through .incbin, which the
# compiler's dependency scan does not see: rebuild the object when one changes.
set_source_files_properties(${WEB_EMBED_SOURCE} PROPERTIES OBJECT_DEPENDS "${_web_abs}")

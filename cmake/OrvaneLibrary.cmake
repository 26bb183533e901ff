# orvane_add_library(orvane_X SOURCES ... [PUBLIC ...] [PRIVATE ...])
# One static library per folder directly under src/, named after its folder; sources are
# listed explicitly, so a file in a subfolder is built only where it is named.
function(orvane_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT name STREQUAL "orvane_${folder}")
    message(FATAL_ERROR "src/${folder}/ must build orvane_${folder}, not ${name}")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC orvane_settings ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

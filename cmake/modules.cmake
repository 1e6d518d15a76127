# zelto_add_module(<target> <package dir> <module name> SOURCES ... [LIBS ...])
#
# Builds one extension module; <package dir> is its directory inside the package
# ("zelto/scribalt"), <module name> its file name without suffix ("scribalt").
function(zelto_add_module target package_dir module_name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  Python_add_library(${target} MODULE WITH_SOABI ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${module_name})
  target_link_libraries(${target} PRIVATE zelto_pyext ${ARG_LIBS})
  install(TARGETS ${target} LIBRARY DESTINATION ${package_dir})
  if(ZELTO_STAGE_DIR)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${ZELTO_STAGE_DIR}/${package_dir})
  endif()
endfunction()

# The resources of the programs the product ships on Windows, compiled in by windres: the application
# manifest (cmake/windows_program.manifest: run as the invoking user, per-monitor DPI awareness), the product
# icon (src/desktop/web/quorvantelis.ico), which Explorer and the taskbar show, and version information.
#   qv_windows_resources(<program target> DESCRIPTION <what Explorer and the Task Manager call it>)
function(qv_windows_resources target)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "" ${ARGN})
  set(QV_RC_NAME "${target}")
  set(QV_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(QV_RC_MANIFEST "${PROJECT_SOURCE_DIR}/cmake/windows_program.manifest")
  set(QV_RC_ICON "${PROJECT_SOURCE_DIR}/src/desktop/web/quorvantelis.ico")
  set(resources "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/windows_program.rc.in" "${resources}" @ONLY)
  # windres reads the files the script names; a change to one of them must build the resources again.
  set_source_files_properties("${resources}" PROPERTIES OBJECT_DEPENDS "${QV_RC_MANIFEST};${QV_RC_ICON}")
  target_sources(${target} PRIVATE "${resources}")
endfunction()

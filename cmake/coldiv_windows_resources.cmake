# coldiv_windows_resources(TARGET FILE DESCRIPTION [ICON ico]): the version resource (and the
# icon) of a Windows executable, from src/app/resources.rc.in, included by the target's own
# .rc file as "<FILE>_resources.rc".
function(coldiv_windows_resources target file description)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "ICON" "")
  set(COLDIV_RESOURCE_FILE ${file})
  set(COLDIV_RESOURCE_DESCRIPTION ${description})
  set(COLDIV_ICON_LINE "")
  if(arg_ICON)
    set(COLDIV_ICON_LINE "1 ICON \"${arg_ICON}\"")
  endif()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/resources/${file}_resources.rc)
  configure_file(${PROJECT_SOURCE_DIR}/src/app/resources.rc.in ${generated} @ONLY)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/resources)
endfunction()

# coldiv_windows_resources(TARGET FILE DESCRIPTION MANIFEST manifest.in [ICON ico]): the
# version resource (and the icon) of a Windows executable, from src/app/resources.rc.in, and
# its manifest with the project's version, which the target's own .rc file takes as
# "<FILE>_resources.rc" and "<FILE>.manifest".
function(coldiv_windows_resources target file description)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "ICON;MANIFEST" "")
  configure_file(${arg_MANIFEST} ${CMAKE_CURRENT_BINARY_DIR}/resources/${file}.manifest @ONLY)
  set(COLDIV_RESOURCE_FILE ${file})
  set(COLDIV_RESOURCE_DESCRIPTION ${description})
  set(COLDIV_ICON_LINE "")
  if(arg_ICON)
    set(COLDIV_ICON_LINE "1 ICON \"${arg_ICON}\"")
  endif()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/resources/${file}_resources.rc)
  configure_file(${PROJECT_SOURCE_DIR}/src/app/resources.rc.in ${generated} @ONLY)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/resources)
  # The target's .rc files are compiled again when what they take changes.
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.rc$")
  set(taken ${generated} ${CMAKE_CURRENT_BINARY_DIR}/resources/${file}.manifest ${arg_ICON})
  set_property(SOURCE ${sources} APPEND PROPERTY OBJECT_DEPENDS ${taken})
endfunction()

# Checks that the sources include one way down the layers:
#   api -> inference -> front -> localfit -> engine -> linalg
# A file of src/<layer>/ (or of a folder below it) may include headers of its
# own layer and of the layers after it in the list below, never of one before
# it.  Run as a test: cmake -DSOURCE_DIR=<repo>/src -P check_layers.cmake
set(layers api inference front localfit engine linalg)

if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR must name the src folder")
endif()
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
set(faults 0)
foreach(file ${files})
  string(REGEX REPLACE "/.*" "" layer ${file})
  list(FIND layers ${layer} rank)
  if(rank LESS 0)
    message(SEND_ERROR "${file}: folder ${layer} is not one of the layers (${layers})")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  # "layer/...", <layer/...> and "../layer/..." (the include root src/ is
  # seen by every layer, so each form reaches any layer's headers).
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](\\.\\./)*[A-Za-z_]+/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<](\\.\\./)*([A-Za-z_]+)/.*" "\\2" target ${line})
    list(FIND layers ${target} target_rank)
    if(target_rank GREATER_EQUAL 0 AND target_rank LESS rank)
      message(SEND_ERROR "${file}: ${layer} must not include ${target} (${line})")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) against the direction of the layers")
endif()

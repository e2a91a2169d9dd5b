# Runs the layer check over small trees written to WORK_DIR: it must refuse
# an upward include in each form that reaches another layer's headers, and
# pass includes of the same and lower layers.
#   cmake -DCHECK=<repo>/cmake/check_layers.cmake -DWORK_DIR=<dir> -P check_layers_test.cmake
if(NOT DEFINED CHECK OR NOT DEFINED WORK_DIR)
  message(FATAL_ERROR "CHECK and WORK_DIR must be set")
endif()

set(faults 0)
# expect_check(NAME EXPECTED FILE LINE...): a tree whose only source is FILE
# (relative to src/) with the given lines; EXPECTED is "pass" or "fail".
function(expect_check name expected file)
  set(root ${WORK_DIR}/${name}/src)
  file(REMOVE_RECURSE ${WORK_DIR}/${name})
  list(JOIN ARGN "\n" text)
  file(WRITE ${root}/${file} "${text}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "pass" AND NOT result EQUAL 0)
    message(SEND_ERROR "${name}: the check refused a tree it should pass:\n${err}")
    math(EXPR faults "${faults} + 1")
  elseif(expected STREQUAL "fail" AND result EQUAL 0)
    message(SEND_ERROR "${name}: the check passed an upward include")
    math(EXPR faults "${faults} + 1")
  endif()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

expect_check(quoted fail engine/kdtree.cpp "#include \"localfit/vertex_fit.h\"")
expect_check(angled fail localfit/local_fit.cpp "#include <front/predict.h>")
expect_check(relative fail linalg/qr.cpp "#include \"../engine/workspace.h\"")
expect_check(spaced fail front/raw_fit.cpp "  #  include \"api/model.h\"")
expect_check(from_subfolder fail linalg/portable/blas.cpp "#include \"../../inference/summaries.h\"")
expect_check(foreign_folder fail tools/x.cpp "#include \"engine/workspace.h\"")
expect_check(downward pass front/predict.cpp
             "#include \"front/pass_model.h\"" "#include <engine/workspace.h>" "#include \"../linalg/qr.h\""
             "#include <vector>" "#include \"predict_internal.h\"")
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} case(s) of the layer check went wrong")
endif()

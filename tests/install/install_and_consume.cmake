# Installs the build into a temporary prefix, moves the prefix elsewhere (the
# installed files must not depend on where they were put), checks the files
# and builds and runs the consumer once through find_package and once
# through pkg-config and the plain compiler.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DLIBDIR=...
#         -DINCLUDEDIR=... -DC_COMPILER=... -DVERSION=... -DMODEL_VERSION=... -P install_and_consume.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${out}")
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/staged)
file(RENAME ${WORK_DIR}/staged ${WORK_DIR}/prefix)
set(prefix ${WORK_DIR}/prefix)

string(REGEX MATCH "^[0-9]+" major ${VERSION})
foreach(file ${INCLUDEDIR}/quarvel.h ${LIBDIR}/libquarvel.so.${VERSION} ${LIBDIR}/cmake/quarvel/quarvel-config.cmake
    ${LIBDIR}/cmake/quarvel/quarvel-config-version.cmake ${LIBDIR}/pkgconfig/quarvel.pc)
  if(NOT EXISTS ${prefix}/${file} OR IS_SYMLINK ${prefix}/${file})
    message(FATAL_ERROR "${file} is not installed as a file")
  endif()
endforeach()
# The links a loader (SONAME) and a linker (-lquarvel) follow.
foreach(link libquarvel.so.${major}:libquarvel.so.${VERSION} libquarvel.so:libquarvel.so.${major})
  string(REPLACE ":" ";" pair ${link})
  list(GET pair 0 name)
  list(GET pair 1 target)
  file(READ_SYMLINK ${prefix}/${LIBDIR}/${name} points_to)
  if(NOT points_to STREQUAL target)
    message(FATAL_ERROR "${name} points to '${points_to}', not ${target}")
  endif()
endforeach()
run(objdump -p ${prefix}/${LIBDIR}/libquarvel.so.${VERSION})
if(NOT run_output MATCHES "SONAME +libquarvel\\.so\\.${major}\n")
  message(FATAL_ERROR "libquarvel.so.${VERSION} does not carry the SONAME libquarvel.so.${major}")
endif()

# The model library beside it, with its own version, links and SONAME.
string(REGEX MATCH "^[0-9]+" model_major ${MODEL_VERSION})
foreach(file ${INCLUDEDIR}/quarvel_model.h ${LIBDIR}/libquarvel_model.so.${MODEL_VERSION}
    ${LIBDIR}/pkgconfig/quarvel_model.pc)
  if(NOT EXISTS ${prefix}/${file} OR IS_SYMLINK ${prefix}/${file})
    message(FATAL_ERROR "${file} is not installed as a file")
  endif()
endforeach()
foreach(link libquarvel_model.so.${model_major}:libquarvel_model.so.${MODEL_VERSION}
    libquarvel_model.so:libquarvel_model.so.${model_major})
  string(REPLACE ":" ";" pair ${link})
  list(GET pair 0 name)
  list(GET pair 1 target)
  file(READ_SYMLINK ${prefix}/${LIBDIR}/${name} points_to)
  if(NOT points_to STREQUAL target)
    message(FATAL_ERROR "${name} points to '${points_to}', not ${target}")
  endif()
endforeach()
run(objdump -p ${prefix}/${LIBDIR}/libquarvel_model.so.${MODEL_VERSION})
if(NOT run_output MATCHES "SONAME +libquarvel_model\\.so\\.${model_major}\n")
  message(FATAL_ERROR "libquarvel_model.so.${MODEL_VERSION} does not carry the SONAME libquarvel_model.so.${model_major}")
endif()

# Through find_package(quarvel).
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake_consumer -B ${WORK_DIR}/cmake_consumer -DCMAKE_C_COMPILER=${C_COMPILER}
  -DCMAKE_PREFIX_PATH=${prefix} -DEXPECTED_PREFIX=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake_consumer)
run(${WORK_DIR}/cmake_consumer/consumer)
run(${WORK_DIR}/cmake_consumer/model_consumer)

# Through pkg-config, searching only the installed prefix.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig pkg-config --cflags --libs quarvel)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} -Wall -Wextra -Wpedantic -Werror ${SOURCE_DIR}/consumer.c ${flags} -lm -o ${WORK_DIR}/pc_consumer)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${WORK_DIR}/pc_consumer)

run(${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig pkg-config --cflags --libs quarvel_model)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} -Wall -Wextra -Wpedantic -Werror ${SOURCE_DIR}/model_consumer.c ${flags} -lm
  -o ${WORK_DIR}/pc_model_consumer)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${WORK_DIR}/pc_model_consumer)

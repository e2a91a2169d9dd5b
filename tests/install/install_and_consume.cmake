# Installs the build into a temporary prefix, moves the prefix elsewhere (the
# installed files must not depend on where they were put), checks the files
# and builds and runs the consumers once through find_package and once
# through pkg-config and the plain compiler, and README.md's example program
# of the model API through pkg-config; then runs README.md's commands for a
# build and install for users and for building that example against it, as
# printed, on a copy of the checkout (run_readme_commands.sh).
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DLIBDIR=...
#         -DINCLUDEDIR=... -DC_COMPILER=... -DVERSION=... -DMODEL_VERSION=...
#         -DREADME=... -P install_and_consume.cmake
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

# A library installed as lib<name>.so.<version> with the links a loader
# (SONAME lib<name>.so.<major>) and a linker (-l<name>) follow, and its other
# files (header, pkg-config file ...) as plain files.
function(check_installed_library name version)
  string(REGEX MATCH "^[0-9]+" major ${version})
  foreach(file ${LIBDIR}/lib${name}.so.${version} ${ARGN})
    if(NOT EXISTS ${prefix}/${file} OR IS_SYMLINK ${prefix}/${file})
      message(FATAL_ERROR "${file} is not installed as a file")
    endif()
  endforeach()
  foreach(link lib${name}.so.${major}:lib${name}.so.${version} lib${name}.so:lib${name}.so.${major})
    string(REPLACE ":" ";" pair ${link})
    list(GET pair 0 link_name)
    list(GET pair 1 target)
    file(READ_SYMLINK ${prefix}/${LIBDIR}/${link_name} points_to)
    if(NOT points_to STREQUAL target)
      message(FATAL_ERROR "${link_name} points to '${points_to}', not ${target}")
    endif()
  endforeach()
  run(objdump -p ${prefix}/${LIBDIR}/lib${name}.so.${version})
  if(NOT run_output MATCHES "SONAME +lib${name}\\.so\\.${major}\n")
    message(FATAL_ERROR "lib${name}.so.${version} does not carry the SONAME lib${name}.so.${major}")
  endif()
endfunction()

check_installed_library(quarvel ${VERSION} ${INCLUDEDIR}/quarvel.h ${LIBDIR}/cmake/quarvel/quarvel-config.cmake
  ${LIBDIR}/cmake/quarvel/quarvel-config-version.cmake ${LIBDIR}/pkgconfig/quarvel.pc)
# The model library beside it, with its own version.
check_installed_library(quarvel_model ${MODEL_VERSION} ${INCLUDEDIR}/quarvel_model.h ${LIBDIR}/pkgconfig/quarvel_model.pc)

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

# The C program of README.md's section on the model API, as printed there
# (its first indented block, indentation removed).
file(READ ${README} readme)
string(FIND "${readme}" "\n## The model API\n" section_start)
if(section_start LESS 0)
  message(FATAL_ERROR "${README} has no section '## The model API'")
endif()
string(SUBSTRING "${readme}" ${section_start} -1 section)
string(REGEX MATCH "\n\n(    [^\n]*\n(\n*    [^\n]*\n)*)" block "${section}")
string(REGEX REPLACE "\n    " "\n" example "\n${CMAKE_MATCH_1}")
string(SUBSTRING "${example}" 1 -1 example)
if(NOT example MATCHES "int main\\(void\\)" OR NOT example MATCHES "quarvel_intervals")
  message(FATAL_ERROR "the first indented block of '## The model API' in ${README} is not the example program")
endif()
file(WRITE ${WORK_DIR}/readme_example.c "${example}")
run(${C_COMPILER} -Wall -Wextra -Wpedantic -Werror ${WORK_DIR}/readme_example.c ${flags} -lm
  -o ${WORK_DIR}/readme_example)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${WORK_DIR}/readme_example)

get_filename_component(project_dir ${README} DIRECTORY)
run(bash ${SOURCE_DIR}/run_readme_commands.sh ${project_dir} ${WORK_DIR}/readme ${WORK_DIR}/readme_example.c)

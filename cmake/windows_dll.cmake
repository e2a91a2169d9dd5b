# The Windows build, cross-compiled with mingw-w64 (cmake/mingw-w64-x86_64.cmake):
# quarvel.dll, exporting only quarveldll, quarvel_model.dll with the model
# API, and the host programs that load them.
# Included from the top-level CMakeLists.txt once the layers and the static
# library exist (built there with the portable level-1 BLAS).
#
# The C and C++ runtimes (libgcc, libstdc++, winpthread) are linked
# statically, so that the DLL imports nothing but system DLLs.

# quarvel.dll (import library libquarvel.dll.a).  Only quarveldll is marked
# for export; automatic export of other symbols is switched off.
add_library(quarvel SHARED ${QUARVEL_OBJECTS} ${QUARVEL_SERIAL_OBJECTS} ${PROJECT_SOURCE_DIR}/src/front/windows/dllmain.cpp)
set_target_properties(quarvel PROPERTIES PREFIX "" OUTPUT_NAME quarvel CXX_VISIBILITY_PRESET hidden)
target_include_directories(quarvel PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
target_compile_options(quarvel PRIVATE ${QUARVEL_WARNINGS})
target_link_options(quarvel PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--exclude-all-symbols)

# quarvel_model.dll (import library libquarvel_model.dll.a): the model API
# from the same objects, without the entry of quarvel.dll, exporting exactly
# the functions of quarvel_model.h (marked for export by QUARVEL_MODEL_API).
include(${PROJECT_SOURCE_DIR}/cmake/model_library.cmake)
set(QUARVEL_MODEL_DLL_OBJECTS)
foreach(layer linalg engine localfit front inference api)
  list(APPEND QUARVEL_MODEL_DLL_OBJECTS "$<FILTER:$<TARGET_OBJECTS:quarvel_${layer}>,EXCLUDE,/entry\\.cpp\\.obj$>")
endforeach()
# The threaded build of the work of a call: GCC's OpenMP runtime (libgomp)
# is linked statically like the other runtimes, so nothing but system DLLs
# is imported.
add_library(quarvel_model SHARED ${QUARVEL_MODEL_DLL_OBJECTS} ${QUARVEL_THREADED_OBJECTS})
set_target_properties(quarvel_model PROPERTIES PREFIX "" OUTPUT_NAME quarvel_model)
target_link_options(quarvel_model PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--exclude-all-symbols)
if(TARGET quarvel_parallel_threaded)
  target_link_options(quarvel_model PRIVATE -fopenmp)
endif()

include(${PROJECT_SOURCE_DIR}/cmake/smoke_hosts.cmake)

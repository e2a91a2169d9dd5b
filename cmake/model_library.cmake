# The model API: libquarvel_model.so, a shared library of its own beside
# libquarvel.so, built from the same objects plus src/api.  It exports exactly
# the functions of include/quarvel_model.h (src/api/exports.map) and carries
# its own version and SONAME.  quarvel_model_static holds the same code for
# tests that need it in process.  Included from the top-level CMakeLists.txt
# once the layers exist.
set(QUARVEL_MODEL_VERSION 1.0.0)
set(QUARVEL_MODEL_SOVERSION 1)

# The api layer: above front and inference, which must not include it.
quarvel_layer(api LOWER inference front localfit engine linalg DEFINE QUARVEL_MODEL_BUILDING=1)
# The reasons of failures are formatted with C99 conversions (%zu, %lld),
# which mingw-w64 provides through its own stdio.
if(WIN32)
  target_compile_definitions(quarvel_api PRIVATE __USE_MINGW_ANSI_STDIO=1)
endif()

add_library(quarvel_model_static STATIC $<TARGET_OBJECTS:quarvel_api>)
target_link_libraries(quarvel_model_static PUBLIC quarvel_static)

if(NOT WIN32 AND QUARVEL_BUILD_SHARED)
  quarvel_shared_library(quarvel_model ${QUARVEL_MODEL_VERSION} ${QUARVEL_MODEL_SOVERSION}
                         ${PROJECT_SOURCE_DIR}/src/api/exports.map ${QUARVEL_THREADED_OBJECTS})
  if(TARGET quarvel_parallel_threaded)
    target_link_libraries(quarvel_model PRIVATE OpenMP::OpenMP_CXX)
  endif()
endif()

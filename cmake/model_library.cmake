# The model API: libquarvel_model.so, a shared library of its own beside
# libquarvel.so, built from the same objects plus src/api.  It exports exactly
# the functions of include/quarvel_model.h (src/api/exports.map) and carries
# its own version and SONAME.  quarvel_model_static holds the same code for
# tests that need it in process.  Included from the top-level CMakeLists.txt
# once the layers exist.

# Its version is that of its header (QUARVEL_MODEL_VERSION_STRING).
file(STRINGS ${PROJECT_SOURCE_DIR}/include/quarvel_model.h quarvel_model_version_line
     REGEX "^#define QUARVEL_MODEL_VERSION_STRING \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" QUARVEL_MODEL_VERSION "${quarvel_model_version_line}")
string(REGEX MATCH "^[0-9]+" QUARVEL_MODEL_SOVERSION "${QUARVEL_MODEL_VERSION}")

# The api layer: above front and inference, which must not include it.
quarvel_layer(api LOWER inference front localfit engine linalg DEFINE QUARVEL_MODEL_BUILDING=1)
# The reasons of failures are formatted with C99 conversions (%zu, %lld),
# which mingw-w64 provides through its own stdio.
if(WIN32)
  target_compile_definitions(quarvel_api PRIVATE __USE_MINGW_ANSI_STDIO=1)
endif()

add_library(quarvel_model_static STATIC $<TARGET_OBJECTS:quarvel_api>)
target_link_libraries(quarvel_model_static PUBLIC quarvel_static)

# The shared library holds the threaded build of the work of a call.  Its
# pooled threads run its code until the process ends, so it is never
# unloaded once loaded (-z nodelete; on Windows the pool pins the DLL).  On
# Windows (quarvel_model.dll, import library libquarvel_model.dll.a) it is
# built without the objects of the entry of quarvel.dll and exports exactly
# the functions marked by QUARVEL_MODEL_API; the C++ runtime's threads
# (winpthreads) are linked statically like the other runtimes, so that
# nothing but system DLLs is imported.
if(WIN32)
  set(QUARVEL_MODEL_OBJECTS)
  foreach(layer linalg engine localfit front inference api)
    list(APPEND QUARVEL_MODEL_OBJECTS "$<FILTER:$<TARGET_OBJECTS:quarvel_${layer}>,EXCLUDE,/entry\\.cpp\\.obj$>")
  endforeach()
  quarvel_shared_library(quarvel_model ${QUARVEL_MODEL_VERSION} ${QUARVEL_MODEL_SOVERSION}
                         ${PROJECT_SOURCE_DIR}/src/api/exports.map ${QUARVEL_MODEL_OBJECTS} ${QUARVEL_THREADED_OBJECTS})
elseif(QUARVEL_BUILD_SHARED)
  quarvel_shared_library(quarvel_model ${QUARVEL_MODEL_VERSION} ${QUARVEL_MODEL_SOVERSION}
                         ${PROJECT_SOURCE_DIR}/src/api/exports.map ${QUARVEL_OBJECTS} ${QUARVEL_THREADED_OBJECTS})
  if(TARGET quarvel_parallel_threaded)
    target_link_libraries(quarvel_model PRIVATE Threads::Threads)
    target_link_options(quarvel_model PRIVATE -Wl,-z,nodelete)
  endif()
endif()

# The model API: libquarvel_model.so, a shared library of its own beside
# libquarvel.so, built from the same objects plus src/api.  It exports exactly
# the functions of include/quarvel_model.h (src/api/exports.map) and carries
# its own version and SONAME.  quarvel_model_static holds the same code for
# tests that need it in process.  Included from the top-level CMakeLists.txt
# once quarvel_objects exists.
set(QUARVEL_MODEL_VERSION 1.0.0)
set(QUARVEL_MODEL_SOVERSION 1)

file(GLOB QUARVEL_API_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/api/*.cpp)
add_library(quarvel_api_objects OBJECT ${QUARVEL_API_SOURCES})
set_target_properties(quarvel_api_objects PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(quarvel_api_objects PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
target_compile_options(quarvel_api_objects PRIVATE ${QUARVEL_WARNINGS})
target_compile_definitions(quarvel_api_objects PRIVATE QUARVEL_MODEL_BUILDING=1)
if(QUARVEL_CHECK_BOUNDS)
  target_compile_definitions(quarvel_api_objects PUBLIC QUARVEL_CHECK_BOUNDS=1)
endif()
if(QUARVEL_PORTABLE_BLAS_BUILD)
  target_compile_definitions(quarvel_api_objects PUBLIC QUARVEL_PORTABLE_BLAS=1)
endif()

add_library(quarvel_model_static STATIC $<TARGET_OBJECTS:quarvel_api_objects>)
target_link_libraries(quarvel_model_static PUBLIC quarvel_static)

if(NOT WIN32 AND QUARVEL_BUILD_SHARED)
  add_library(quarvel_model SHARED $<TARGET_OBJECTS:quarvel_objects> $<TARGET_OBJECTS:quarvel_api_objects>)
  set_target_properties(quarvel_model PROPERTIES VERSION ${QUARVEL_MODEL_VERSION} SOVERSION ${QUARVEL_MODEL_SOVERSION})
  target_link_libraries(quarvel_model PRIVATE ${BLAS_LIBRARIES} m)
  target_link_options(quarvel_model PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/api/exports.map -Wl,--exclude-libs,ALL -Wl,-z,defs)
  set_property(TARGET quarvel_model APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/api/exports.map)
endif()

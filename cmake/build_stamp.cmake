# The version comes from the project; the commit hash from git at build time (re-read on every build).
add_custom_target(lumora_build_stamp_gen
  COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR} -DOUT=${CMAKE_BINARY_DIR}/generated/build_stamp.cpp
          -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/write_build_stamp.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/generated/build_stamp.cpp)
add_library(lumora_build_stamp STATIC ${CMAKE_BINARY_DIR}/generated/build_stamp.cpp)
add_dependencies(lumora_build_stamp lumora_build_stamp_gen)
target_include_directories(lumora_build_stamp PUBLIC ${PROJECT_SOURCE_DIR}/src)

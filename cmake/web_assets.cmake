# The packed web interface: builds frontend/ with npm when it exists (else packs a small fallback
# page), gzips every file of its dist folder into generated C++ sources, and links the resulting
# library into lumora_server. The binary never reads the interface from disk.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(LUMORA_ASSET_SHARDS 4)
set(web_assets_dir ${CMAKE_BINARY_DIR}/web_assets)
set(web_assets_srcs ${web_assets_dir}/web_assets_index.cpp)
math(EXPR last_shard "${LUMORA_ASSET_SHARDS} - 1")
foreach(i RANGE ${last_shard})
  list(APPEND web_assets_srcs ${web_assets_dir}/web_assets_${i}.cpp)
endforeach()

set(frontend_dir ${PROJECT_SOURCE_DIR}/frontend)
if(EXISTS ${frontend_dir}/package.json)
  file(GLOB_RECURSE frontend_inputs CONFIGURE_DEPENDS
       ${frontend_dir}/src/* ${frontend_dir}/public/* ${frontend_dir}/build/*)
  list(APPEND frontend_inputs ${frontend_dir}/package.json ${frontend_dir}/package-lock.json)
  foreach(f vite.config.ts tsconfig.json index.html)
    if(EXISTS ${frontend_dir}/${f})
      list(APPEND frontend_inputs ${frontend_dir}/${f})
    endif()
  endforeach()
  set(pack_args --dist ${frontend_dir}/dist --frontend ${frontend_dir} --lock /tmp/lumora-frontend-build.lock)
else()
  set(fallback_dir ${PROJECT_SOURCE_DIR}/tests/server/fallback_dist)
  file(GLOB_RECURSE frontend_inputs CONFIGURE_DEPENDS ${fallback_dir}/*)
  set(pack_args --dist ${fallback_dir})
endif()

add_custom_command(
  OUTPUT ${web_assets_srcs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${web_assets_dir}
  COMMAND ${CMAKE_COMMAND} -E env LUMORA_ANALYTICS_WRITE_KEY=${LUMORA_ANALYTICS_WRITE_KEY}
          ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/pack_assets.py
          ${pack_args} --out ${web_assets_dir} --shards ${LUMORA_ASSET_SHARDS}
  DEPENDS ${frontend_inputs} ${PROJECT_SOURCE_DIR}/scripts/pack_assets.py
  COMMENT "Building and packing the web interface"
  USES_TERMINAL
  VERBATIM)

add_library(lumora_web_assets STATIC ${web_assets_srcs})
target_include_directories(lumora_web_assets PRIVATE ${PROJECT_SOURCE_DIR}/src)
# Large literals: no optimisation needed, and no debug information for them.
target_compile_options(lumora_web_assets PRIVATE -O0 -g0)

# lumora_server is defined after this file is included; link it once the directory is processed.
cmake_language(DEFER CALL target_link_libraries lumora_server PUBLIC lumora_web_assets)

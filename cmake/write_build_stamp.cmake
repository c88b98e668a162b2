# Writes generated/build_stamp.cpp, touching it only when the text changes (no needless relinks).
execute_process(COMMAND git -C ${SRC} rev-parse HEAD OUTPUT_VARIABLE hash
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR hash STREQUAL "")
  set(hash "unknown (not built from a git checkout)")
endif()
set(text "// Generated at build time.\n#include \"build_stamp.hpp\"\nnamespace lumora {\nconst char* const BuildVersion = \"${VERSION}\";\nconst char* const BuildCommitHash = \"${hash}\";\n}  // namespace lumora\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()

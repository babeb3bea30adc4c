# Our own code compiles with a wide warning set. Third-party headers (CUDA
# toolkit, pybind11, Python) come in as SYSTEM includes so their warnings stay
# theirs.
#
# Warnings become errors only where KOVRA_WERROR is on (the developer and CI
# builds, scripts/test): a user building a release with a compiler newer than
# ours must not be stopped by a warning that compiler added.
option(KOVRA_WERROR "Treat compiler warnings as errors (developer and CI builds)" OFF)

function(kovra_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "MSVC")
    target_compile_options(${target} PRIVATE /W4 /permissive- $<$<BOOL:${KOVRA_WERROR}>:/WX>)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
      -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
      -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
      $<$<BOOL:${KOVRA_WERROR}>:-Werror>)
  endif()
endfunction()

# kovra_no_null_dereference_warning(<target>): for targets whose third-party
# templates (pybind11) trip GCC's -Wnull-dereference on paths that never run.
function(kovra_no_null_dereference_warning target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wno-null-dereference)
  endif()
endfunction()

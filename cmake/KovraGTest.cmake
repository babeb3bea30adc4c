# GoogleTest for the C++ tests. A native build uses the installed package; a
# cross-build has none for its target and compiles GoogleTest from the sources
# Debian ships (package googletest) with the target's compiler.
if(CMAKE_CROSSCOMPILING)
  find_path(KOVRA_GTEST_SOURCE_DIR googletest/CMakeLists.txt
    HINTS /usr/src/googletest NO_CMAKE_FIND_ROOT_PATH
    DOC "GoogleTest sources built for the target of a cross-build")
  if(NOT KOVRA_GTEST_SOURCE_DIR)
    message(FATAL_ERROR "kovra: cross-build needs the GoogleTest sources (apt-get install googletest); "
                        "set KOVRA_GTEST_SOURCE_DIR")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory("${KOVRA_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/third_party/googletest" EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()

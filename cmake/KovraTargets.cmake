# Helpers every folder uses to declare its targets the same way.

# Windows finds a program's DLLs (the simulated platform) in the program's own
# folder: every executable and DLL of a Windows build goes into one.
if(WIN32 AND NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
endif()

# kovra_library(<name> SOURCES ... [DEPS ...])
# One static library per src/ folder, warnings as errors, includes rooted at src/.
function(kovra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  kovra_warnings(${name})
endfunction()

# kovra_gtest(<name> SOURCES ... [DEPS ...] [SIM])
# One GoogleTest executable registered as one ctest test. SIM marks tests that
# drive the simulated platform: they exist only in the sim flavour.
function(kovra_gtest name)
  cmake_parse_arguments(ARG "SIM" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SIM AND NOT KOVRA_GPU_FLAVOUR STREQUAL "sim")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  kovra_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  # A sanitizer's runtime intercepts dlopen and calls the loader itself, so
  # the loader searches the run path of the sanitizer's library, not the
  # test's: the simulated management library, loaded by name at run time,
  # is found through the library path instead.
  if(KOVRA_SANITIZE AND KOVRA_GPU_FLAVOUR STREQUAL "sim" AND NOT WIN32)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/sim")
  endif()
  # Tests of a cross-build run through an emulator (Wine), which starts
  # processes and threads several times slower.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS cpp)
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS cpp)
  endif()
endfunction()

# kovra_python_module(<name> SOURCES ... [DEPS ...] [KEEP_SYMBOLS])
# A CPython 3.13 extension module placed in the one module folder.
# KEEP_SYMBOLS: never stripped, as pybind11 strips release builds; for test
# modules whose native frames tests expect to see named.
function(kovra_python_module name)
  cmake_parse_arguments(ARG "KEEP_SYMBOLS" "" "SOURCES;DEPS" ${ARGN})
  # pybind11 would add a plain -flto, which makes GCC warn at every release
  # link that it compiles serially; CMake's own link-time optimisation asks
  # for the parallel form, and for each compiler its own flags.
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION OFF)
  if(ARG_KEEP_SYMBOLS)
    # NO_EXTRAS leaves out the strip step (and the rest, given back below).
    pybind11_add_module(${name} MODULE NO_EXTRAS ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  else()
    pybind11_add_module(${name} MODULE ${ARG_SOURCES})
  endif()
  set_target_properties(${name} PROPERTIES
    INTERPROCEDURAL_OPTIMIZATION_RELEASE ON
    INTERPROCEDURAL_OPTIMIZATION_MINSIZEREL ON)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  kovra_warnings(${name})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${KOVRA_PYTHON_MODULE_DIR}")
endfunction()

# kovra_python_test(<file.py> [SIM])
# A unittest file run by the built interpreter with the built modules and the
# kovra package importable.
function(kovra_python_test file)
  cmake_parse_arguments(ARG "SIM" "" "" ${ARGN})
  if(NOT KOVRA_PYTHON)
    return()
  endif()
  if(ARG_SIM AND NOT KOVRA_GPU_FLAVOUR STREQUAL "sim")
    return()
  endif()
  get_filename_component(stem "${file}" NAME_WE)
  get_filename_component(abs "${file}" ABSOLUTE)
  get_filename_component(dir "${abs}" DIRECTORY)
  # unittest turns a file path into a module name only below the working
  # directory, so the test runs beside its file (which also lets it import
  # helper modules that sit next to it).
  add_test(NAME py_${stem} COMMAND "${Python_EXECUTABLE}" -m unittest -v "${abs}" WORKING_DIRECTORY "${dir}")
  set_tests_properties(py_${stem} PROPERTIES TIMEOUT 600 LABELS python
    ENVIRONMENT "PYTHONPATH=${KOVRA_PYTHON_MODULE_DIR}:${PROJECT_SOURCE_DIR}/python:${PROJECT_SOURCE_DIR}/tests/python;KOVRA_BUILD_DIR=${CMAKE_BINARY_DIR};KOVRA_GPU_FLAVOUR=${KOVRA_GPU_FLAVOUR};PYTHONDONTWRITEBYTECODE=1")
endfunction()

# Adds every listed subdirectory that has a CMakeLists.txt yet.
function(kovra_add_existing_subdirs)
  foreach(dir ${ARGN})
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

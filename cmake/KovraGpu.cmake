# Picks the GPU platform the recorder links. The recorder is written against the
# toolkit's headers in every flavour; only the link line differs:
#   sim   our simulated platform (kovra_cudasim)
#   cuda  the toolkit's libcupti and the static CUDA runtime
#   auto  cuda when a CUDA driver library loads on this machine, else sim
#
# A cross-build (Windows from Linux, cmake/mingw-w64-x86_64.cmake) has no
# toolkit libraries for its target: it compiles against the build machine's
# toolkit headers and links the simulated platform.
if(CMAKE_CROSSCOMPILING)
  find_program(kovra_nvcc nvcc PATHS /usr/local/cuda/bin NO_CMAKE_FIND_ROOT_PATH)
  set(kovra_cuda_hints /usr/local/cuda/include)
  if(kovra_nvcc)
    get_filename_component(kovra_nvcc_dir "${kovra_nvcc}" REALPATH)
    get_filename_component(kovra_nvcc_dir "${kovra_nvcc_dir}" DIRECTORY)
    list(PREPEND kovra_cuda_hints "${kovra_nvcc_dir}/../include")
  endif()
  find_path(KOVRA_CUDA_INCLUDE_DIR cupti.h HINTS ${kovra_cuda_hints} NO_CMAKE_FIND_ROOT_PATH
            DOC "CUDA toolkit headers (with CUPTI's) for a cross-build")
  if(NOT KOVRA_CUDA_INCLUDE_DIR)
    message(FATAL_ERROR "kovra: cross-build needs the CUDA toolkit headers (cupti.h); "
                        "set KOVRA_CUDA_INCLUDE_DIR")
  endif()
  set(CUDAToolkit_INCLUDE_DIRS "${KOVRA_CUDA_INCLUDE_DIR}")
  if(KOVRA_GPU STREQUAL "cuda")
    message(FATAL_ERROR "kovra: KOVRA_GPU=cuda needs the toolkit's libraries for the target; "
                        "a cross-build links the simulated platform (KOVRA_GPU=sim)")
  endif()
else()
  find_package(CUDAToolkit REQUIRED)
endif()

if(KOVRA_GPU STREQUAL "auto" AND CMAKE_CROSSCOMPILING)
  set(KOVRA_GPU_FLAVOUR sim)
elseif(KOVRA_GPU STREQUAL "auto")
  if(WIN32)
    set(kovra_probe "${CMAKE_CURRENT_LIST_DIR}/probe_driver_windows.c")
  else()
    set(kovra_probe "${CMAKE_CURRENT_LIST_DIR}/probe_driver.c")
  endif()
  try_run(kovra_driver_run kovra_driver_compiled
    SOURCES "${kovra_probe}"
    LINK_LIBRARIES ${CMAKE_DL_LIBS})
  if(kovra_driver_compiled AND kovra_driver_run EQUAL 0)
    set(KOVRA_GPU_FLAVOUR cuda)
  else()
    set(KOVRA_GPU_FLAVOUR sim)
  endif()
elseif(KOVRA_GPU STREQUAL "sim" OR KOVRA_GPU STREQUAL "cuda")
  set(KOVRA_GPU_FLAVOUR ${KOVRA_GPU})
else()
  message(FATAL_ERROR "KOVRA_GPU must be auto, sim or cuda (got '${KOVRA_GPU}')")
endif()
message(STATUS "kovra: GPU flavour: ${KOVRA_GPU_FLAVOUR} (KOVRA_GPU=${KOVRA_GPU})")

# The toolkit headers every part of the recorder and the simulator compile against.
add_library(kovra_cuda_headers INTERFACE)
target_include_directories(kovra_cuda_headers SYSTEM INTERFACE ${CUDAToolkit_INCLUDE_DIRS})
if(WIN32)
  # Keeps windows.h, which cupti.h includes there, from renaming our functions;
  # makes the toolkit's MSVC-only syntax readable to MinGW-w64. See the header.
  set(kovra_cuda_prelude "${CMAKE_CURRENT_LIST_DIR}/windows_cuda_headers.h")
  if(MSVC)
    target_compile_options(kovra_cuda_headers INTERFACE "/FI${kovra_cuda_prelude}")
  else()
    target_compile_options(kovra_cuda_headers INTERFACE "SHELL:-include \"${kovra_cuda_prelude}\"")
  endif()
endif()

# What the recorder links for its cupti*/cuda*/cu* calls. kovra_cudasim is
# defined in sim/; the link is resolved when the generator runs.
add_library(kovra_gpu INTERFACE)
target_link_libraries(kovra_gpu INTERFACE kovra_cuda_headers)
if(KOVRA_GPU_FLAVOUR STREQUAL "cuda")
  target_link_libraries(kovra_gpu INTERFACE CUDA::cupti CUDA::cudart_static)
else()
  target_link_libraries(kovra_gpu INTERFACE kovra_cudasim)
endif()

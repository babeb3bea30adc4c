# Picks the GPU platform the recorder links. The recorder is written against the
# toolkit's headers in every flavour; only the link line differs:
#   sim   our simulated platform (kovra_cudasim)
#   cuda  the toolkit's libcupti and the static CUDA runtime
#   auto  cuda when a CUDA driver library loads on this machine, else sim
find_package(CUDAToolkit REQUIRED)

if(KOVRA_GPU STREQUAL "auto")
  try_run(kovra_driver_run kovra_driver_compiled
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/probe_driver.c"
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

# What the recorder links for its cupti*/cuda*/cu* calls. kovra_cudasim is
# defined in sim/; the link is resolved when the generator runs.
add_library(kovra_gpu INTERFACE)
target_link_libraries(kovra_gpu INTERFACE kovra_cuda_headers)
if(KOVRA_GPU_FLAVOUR STREQUAL "cuda")
  target_link_libraries(kovra_gpu INTERFACE CUDA::cupti CUDA::cudart_static)
else()
  target_link_libraries(kovra_gpu INTERFACE kovra_cudasim)
endif()

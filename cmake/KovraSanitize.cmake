# A sanitizer build instruments everything it compiles, the simulated platform
# included, so races between CUPTI-side threads and the recorder are seen.
if(KOVRA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KOVRA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KOVRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KOVRA_SANITIZE must be empty, address or thread (got '${KOVRA_SANITIZE}')")
endif()
if(KOVRA_SANITIZE)
  message(STATUS "kovra: sanitizer build: ${KOVRA_SANITIZE}")
endif()

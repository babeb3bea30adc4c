# A sanitizer build instruments everything it compiles, the simulated platform
# included, so races between CUPTI-side threads and the recorder are seen.
if(KOVRA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KOVRA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(KOVRA_SANITIZE STREQUAL "fuzzer")
  # The libFuzzer targets of tests/fuzz: everything compiled with the
  # fuzzer's coverage hooks and ASan+UBSan; only those targets link the
  # fuzzer's own main. Clang only.
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KOVRA_SANITIZE=fuzzer needs clang (-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT KOVRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KOVRA_SANITIZE must be empty, address, thread or fuzzer (got '${KOVRA_SANITIZE}')")
endif()
if(KOVRA_SANITIZE)
  message(STATUS "kovra: sanitizer build: ${KOVRA_SANITIZE}")
endif()

# The demo release's compiler: wrappers around Debian's clang, lld and
# llvm-windres (demo/compiler/bin), packed at configure time into the same
# deterministic ZIP archive in every tree. Unless GRIM_TOOLCHAIN_SHA256 is set
# to a release's real digest, its SHA-256 is the digest the setup pins.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(GRIM_DEMO_COMPILER_ZIP "${CMAKE_BINARY_DIR}/demo/llvm-mingw-20261202-ucrt-x86_64-trim1.zip")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/demo")
file(GLOB _grim_compiler_bin CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/demo/compiler/bin/*")
execute_process(
  COMMAND ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/demo/compiler/make_zip.py"
          "${PROJECT_SOURCE_DIR}/demo/compiler/bin" "${GRIM_DEMO_COMPILER_ZIP}"
  RESULT_VARIABLE _grim_zip_rc)
if(NOT _grim_zip_rc EQUAL 0)
  message(FATAL_ERROR "cannot pack the demo compiler")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/demo/compiler/make_zip.py" ${_grim_compiler_bin})
file(SHA256 "${GRIM_DEMO_COMPILER_ZIP}" GRIM_DEMO_COMPILER_SHA256)
file(SIZE "${GRIM_DEMO_COMPILER_ZIP}" GRIM_DEMO_COMPILER_SIZE)
if(GRIM_TOOLCHAIN_SHA256 STREQUAL "" OR GRIM_TOOLCHAIN_SHA256 MATCHES "^0+$")
  set(GRIM_TOOLCHAIN_SHA256_EFFECTIVE "${GRIM_DEMO_COMPILER_SHA256}")
  set(GRIM_TOOLCHAIN_SIZE_EFFECTIVE "${GRIM_DEMO_COMPILER_SIZE}")
else()
  set(GRIM_TOOLCHAIN_SHA256_EFFECTIVE "${GRIM_TOOLCHAIN_SHA256}")
  if(NOT GRIM_TOOLCHAIN_SIZE MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "GRIM_TOOLCHAIN_SIZE, the pinned archive's size in bytes, must be set with GRIM_TOOLCHAIN_SHA256")
  endif()
  set(GRIM_TOOLCHAIN_SIZE_EFFECTIVE "${GRIM_TOOLCHAIN_SIZE}")
endif()
message(STATUS "Pinned compiler archive SHA-256: ${GRIM_TOOLCHAIN_SHA256_EFFECTIVE}, ${GRIM_TOOLCHAIN_SIZE_EFFECTIVE} bytes")

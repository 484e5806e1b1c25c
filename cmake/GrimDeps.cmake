# Third-party libraries as imported targets grim::<name>.
# Natively they are Debian's -dev packages; for Windows, zlib comes from
# libz-mingw-w64-dev and the others (libdeflate too) from
# scripts/build-win-deps.sh, whose install prefix is passed as GRIM_WIN_DEPS.

if(WIN32)
  # The libstdc++ of mingw's win32 thread variant has no std::thread or
  # std::mutex: insist on the posix variant (see cmake/mingw-w64.cmake).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -v ERROR_VARIABLE _grim_cc_v OUTPUT_QUIET)
    if(NOT _grim_cc_v MATCHES "Thread model: posix")
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} is not the posix thread variant of mingw-w64 (use x86_64-w64-mingw32-g++-posix)")
    endif()
  endif()
  set(GRIM_WIN_DEPS "${CMAKE_BINARY_DIR}/../win-deps/prefix" CACHE PATH "Prefix of the cross-built Windows libraries")
  get_filename_component(GRIM_WIN_DEPS "${GRIM_WIN_DEPS}" ABSOLUTE)
  # Exists before the libraries are built, so the tree configures meanwhile.
  file(MAKE_DIRECTORY "${GRIM_WIN_DEPS}/include" "${GRIM_WIN_DEPS}/lib")
  function(grim_win_lib name file)
    add_library(grim::${name} STATIC IMPORTED GLOBAL)
    set_target_properties(grim::${name} PROPERTIES
      IMPORTED_LOCATION "${GRIM_WIN_DEPS}/lib/${file}"
      INTERFACE_INCLUDE_DIRECTORIES "${GRIM_WIN_DEPS}/include")
  endfunction()
  add_library(grim::zlib STATIC IMPORTED GLOBAL)
  set_target_properties(grim::zlib PROPERTIES IMPORTED_LOCATION /usr/x86_64-w64-mingw32/lib/libz.a)
  grim_win_lib(lzma liblzma.a)
  set_property(TARGET grim::lzma PROPERTY INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
  grim_win_lib(zstd libzstd.a)
  grim_win_lib(flac libFLAC.a)
  set_property(TARGET grim::flac PROPERTY INTERFACE_COMPILE_DEFINITIONS FLAC__NO_DLL)
  grim_win_lib(deflate libdeflate.a)
  grim_win_lib(minizip libminizip.a)
  # Only its ZIP and 7z readers are used: zlib, liblzma and libbz2 are its codecs.
  grim_win_lib(bz2 libbz2.a)
  grim_win_lib(archive libarchive.a)
  set_property(TARGET grim::archive PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)
  set_property(TARGET grim::archive PROPERTY INTERFACE_LINK_LIBRARIES grim::lzma grim::zlib grim::bz2)
  set_property(TARGET grim::minizip PROPERTY INTERFACE_LINK_LIBRARIES grim::zlib)
  # Like Debian's minizip.pc (-I.../minizip): <minizip/unzip.h> and <unzip.h> both work.
  set_property(TARGET grim::minizip APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${GRIM_WIN_DEPS}/include/minizip")
  # Hashing is CNG, downloads are URLDownloadToFileW: system libraries.
  add_library(grim::crypto INTERFACE IMPORTED GLOBAL)
  set_property(TARGET grim::crypto PROPERTY INTERFACE_LINK_LIBRARIES bcrypt)
  add_library(grim::curl INTERFACE IMPORTED GLOBAL)
  # (shell32, ole32, uuid: the URL cache's folder, to remove the download's copy)
  set_property(TARGET grim::curl PROPERTY INTERFACE_LINK_LIBRARIES urlmon wininet shell32 ole32 uuid)
else()
  find_package(PkgConfig REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  find_package(CURL REQUIRED)
  pkg_check_modules(GRIM_LZMA REQUIRED IMPORTED_TARGET GLOBAL liblzma)
  pkg_check_modules(GRIM_ZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)
  pkg_check_modules(GRIM_FLAC REQUIRED IMPORTED_TARGET GLOBAL flac)
  pkg_check_modules(GRIM_MINIZIP REQUIRED IMPORTED_TARGET GLOBAL minizip)
  pkg_check_modules(GRIM_DEFLATE REQUIRED IMPORTED_TARGET GLOBAL libdeflate)
  pkg_check_modules(GRIM_ARCHIVE REQUIRED IMPORTED_TARGET GLOBAL libarchive)
  add_library(grim::zlib INTERFACE IMPORTED GLOBAL)
  set_property(TARGET grim::zlib PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
  add_library(grim::deflate ALIAS PkgConfig::GRIM_DEFLATE)
  add_library(grim::lzma ALIAS PkgConfig::GRIM_LZMA)
  add_library(grim::zstd ALIAS PkgConfig::GRIM_ZSTD)
  add_library(grim::flac ALIAS PkgConfig::GRIM_FLAC)
  add_library(grim::minizip ALIAS PkgConfig::GRIM_MINIZIP)
  add_library(grim::archive ALIAS PkgConfig::GRIM_ARCHIVE)
  add_library(grim::crypto ALIAS OpenSSL::Crypto)
  add_library(grim::curl ALIAS CURL::libcurl)
endif()
# libdeflate's CRC-32 (the same values as zlib's, several times faster) checks
# the game data pack; it comes with zlib to everything that links zlib.
set_property(TARGET grim::zlib APPEND PROPERTY INTERFACE_LINK_LIBRARIES grim::deflate)

# grim_sources(<var> <folder>): the folder's *.cpp files for this target OS:
# portable sources plus *_win32.cpp on Windows or *_posix.cpp elsewhere.
function(grim_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(keep)
  foreach(f IN LISTS all)
    if(WIN32 AND f MATCHES "_posix\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND f MATCHES "_win32\\.cpp$")
      continue()
    endif()
    list(APPEND keep "${f}")
  endforeach()
  set(${out} "${keep}" PARENT_SCOPE)
endfunction()

# Cross-build for 64-bit Windows with Debian's mingw-w64 (the POSIX thread model, for std::thread),
# test programs run under wine. The libraries come from a prefix made by scripts/windows-deps, named
# by BRENVO_WINDOWS_DEPS (cache or environment variable).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BRENVO_WINDOWS_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRENVO_WINDOWS_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRENVO_WINDOWS_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${BRENVO_WINDOWS_HOST}-windres)

if(NOT BRENVO_WINDOWS_DEPS AND DEFINED ENV{BRENVO_WINDOWS_DEPS})
  set(BRENVO_WINDOWS_DEPS $ENV{BRENVO_WINDOWS_DEPS})
endif()
if(NOT BRENVO_WINDOWS_DEPS OR NOT EXISTS ${BRENVO_WINDOWS_DEPS}/VERSIONS)
  message(FATAL_ERROR "BRENVO_WINDOWS_DEPS must name a prefix made by scripts/windows-deps")
endif()
# try_compile projects read this file again; they get the prefix through the environment.
set(ENV{BRENVO_WINDOWS_DEPS} ${BRENVO_WINDOWS_DEPS})

set(CMAKE_FIND_ROOT_PATH /usr/${BRENVO_WINDOWS_HOST} ${BRENVO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the prefix, and answers with what static linking needs.
set(ENV{PKG_CONFIG_LIBDIR} ${BRENVO_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${BRENVO_WINDOWS_DEPS})

# Programs carry their C++ runtime and thread library, so wine needs no DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)

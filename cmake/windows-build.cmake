# windows-build.cmake: the host build makes brasquel.exe too, in build/windows/,
# when Debian's MinGW-w64 is installed, so that the Wine tests have it. The
# sanitizer build leaves it out: it would be the very same program.
find_program(BRASQUEL_MINGW_CXX x86_64-w64-mingw32-g++-win32)
# The archive libraries for it, static, built from Debian's source packages by
# tools/build-windows-libs.sh (./test.sh runs it into build/windows-libs).
set(BRASQUEL_WINDOWS_LIBS ${PROJECT_BINARY_DIR}/windows-libs CACHE PATH
  "Where tools/build-windows-libs.sh left liblhasa, libarchive, liblzma and libbz2 for MinGW-w64")
# brasquel.exe is made only with them (cmake/windows.cmake refuses to
# configure without them): a program that reads no archive is no program of
# ours.
set(windows_libraries_found ON)
foreach(library archive lhasa lzma bz2 mspack)
  if(NOT EXISTS ${BRASQUEL_WINDOWS_LIBS}/lib/lib${library}.a)
    set(windows_libraries_found OFF)
  endif()
endforeach()
if(BRASQUEL_MINGW_CXX AND NOT BRASQUEL_SANITIZE AND NOT windows_libraries_found)
  message(STATUS "brasquel.exe not built (nor its Wine tests): its archive libraries are "
    "not in ${BRASQUEL_WINDOWS_LIBS}; tools/build-windows-libs.sh build/windows-libs "
    "makes them (./test.sh runs it)")
endif()
if(BRASQUEL_MINGW_CXX AND NOT BRASQUEL_SANITIZE AND windows_libraries_found)
  include(ExternalProject)
  set(BRASQUEL_WINDOWS_BUILD ${PROJECT_BINARY_DIR}/windows)
  ExternalProject_Add(brasquel_windows
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${BRASQUEL_WINDOWS_BUILD}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
               -DCMAKE_BUILD_TYPE=Release -DBRASQUEL_HOST=OFF -DBRASQUEL_DOS=OFF
               -DBRASQUEL_WINDOWS_LIBS=${BRASQUEL_WINDOWS_LIBS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${BRASQUEL_WINDOWS_BUILD}/brasquel.exe
                     ${BRASQUEL_WINDOWS_BUILD}/brasquel-faults.exe
                     ${BRASQUEL_WINDOWS_BUILD}/brasquel-test-helper.exe)
endif()

# windows.cmake: brasquel.exe, a console program for 64-bit Windows, and its zip.
#
# Included by the top-level CMakeLists.txt when cross-compiling for Windows
# (the windows preset). Statically linked: the one file runs on any Windows
# with nothing but the system's own DLLs.
set(windows_platform
  src/platform/format.cpp
  src/platform/host/help.cpp
  src/platform/host/options.cpp
  src/platform/host/operations.cpp
  src/platform/windows/host_operations.cpp
  src/platform/windows/console.cpp
  src/platform/windows/files.cpp
  src/platform/windows/keyboard.cpp
  src/platform/windows/memory.cpp
  src/platform/windows/paths.cpp
  src/platform/windows/search.cpp
  src/platform/windows/wide.cpp)

add_library(brasquel_windows_core OBJECT ${BRASQUEL_CORE_SOURCES} ${windows_platform})
target_include_directories(brasquel_windows_core PUBLIC src/platform/windows)
target_compile_definitions(brasquel_windows_core PUBLIC UNICODE _UNICODE
  WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
target_compile_options(brasquel_windows_core PUBLIC -fno-exceptions -fno-rtti)

# Archives and CD images walked into, and FAT disk images walked as drives
# (platform/image, cleaned in place as on Linux), when tools/build-windows-libs.sh could
# build liblhasa and libarchive (with liblzma and libbz2) for
# MinGW-w64 (zlib is Debian's libz-mingw-w64-dev); without them the program
# walks the host's files alone.
set(BRASQUEL_WINDOWS_LIBS ${PROJECT_SOURCE_DIR}/build/windows-libs CACHE PATH
  "Where tools/build-windows-libs.sh left liblhasa, libarchive, liblzma and libbz2 for MinGW-w64")
set(windows_archive_libraries)
foreach(library archive lhasa lzma bz2)
  list(APPEND windows_archive_libraries ${BRASQUEL_WINDOWS_LIBS}/lib/lib${library}.a)
endforeach()
find_library(BRASQUEL_WINDOWS_ZLIB NAMES libz.a z)
set(BRASQUEL_WINDOWS_CONTAINERS ON)
foreach(library ${windows_archive_libraries} ${BRASQUEL_WINDOWS_ZLIB})
  if(NOT EXISTS "${library}")
    set(BRASQUEL_WINDOWS_CONTAINERS OFF)
  endif()
endforeach()
# FAT disk images walked as drives (platform/image) over the host adapter.
set(windows_image_sources
  src/containers/host/windows_source.cpp
  src/containers/host/windows_walk.cpp
  src/platform/image/console.cpp
  src/platform/image/cp437.cpp
  src/platform/image/image.cpp)
if(BRASQUEL_WINDOWS_CONTAINERS)
  add_library(brasquel_windows_containers STATIC ${BRASQUEL_CONTAINER_SOURCES}
    ${BRASQUEL_ARJ_SOURCES} ${BRASQUEL_ARC_SOURCES} ${BRASQUEL_ZIP_LEGACY_SOURCES}
    src/containers/byte_reader.cpp
    src/containers/zip/rewrite.cpp
    src/containers/host/windows_rewrite.cpp
    src/containers/zip/no_zstd.cpp
    ${windows_image_sources})
  target_include_directories(brasquel_windows_containers PRIVATE src src/containers/zip)
  target_include_directories(brasquel_windows_containers SYSTEM PRIVATE
    ${BRASQUEL_WINDOWS_LIBS}/include ${BRASQUEL_WINDOWS_LIBS}/include/liblhasa-1.0)
  # The libraries' headers would otherwise ask for their DLLs' imports.
  target_compile_definitions(brasquel_windows_containers PRIVATE LIBARCHIVE_STATIC LZMA_API_STATIC)
  target_link_libraries(brasquel_windows_containers PUBLIC brasquel_windows_core
    ${windows_archive_libraries} ${BRASQUEL_WINDOWS_ZLIB})
  message(STATUS "brasquel.exe walks into archives (libraries in ${BRASQUEL_WINDOWS_LIBS})")
else()
  # Disk images are still walked as drives: they need no library.
  add_library(brasquel_windows_containers STATIC src/containers/walk/no_containers.cpp
    src/containers/source.cpp src/containers/fat/fat.cpp ${windows_image_sources})
  target_include_directories(brasquel_windows_containers PRIVATE src)
  target_link_libraries(brasquel_windows_containers PUBLIC brasquel_windows_core)
  message(STATUS "brasquel.exe without archives: no liblhasa, libarchive, "
                 "liblzma, libbz2 or zlib for MinGW-w64 in '${BRASQUEL_WINDOWS_LIBS}'")
endif()
# Read by the Wine tests, which skip the archive cases without them.
file(WRITE ${PROJECT_BINARY_DIR}/containers.txt "${BRASQUEL_WINDOWS_CONTAINERS}\n")

set(windows_link_options -municode -static -static-libgcc -static-libstdc++ -s)

add_executable(brasquel src/platform/windows/main.cpp)
target_link_libraries(brasquel PRIVATE brasquel_windows_containers)
target_link_options(brasquel PRIVATE ${windows_link_options})

# A test build whose platform refuses chosen operations (see faults.cpp).
add_executable(brasquel-faults src/platform/windows/main.cpp
  src/platform/faults/faults.cpp)
target_link_libraries(brasquel-faults PRIVATE brasquel_windows_containers)
target_link_options(brasquel-faults PRIVATE ${windows_link_options}
  ${BRASQUEL_FAULT_WRAPS})

# The Windows user's notice: UTF-8, CR LF; packed with the program.
set(notice ${PROJECT_SOURCE_DIR}/doc/LISEZMOI-windows.txt)
set(archive brasquel-${PROJECT_VERSION}-windows-x86_64.zip)
add_custom_command(OUTPUT LISEZMOI.TXT
  COMMAND sed "s/$/\\r/" ${notice} > LISEZMOI.TXT
  DEPENDS ${notice} VERBATIM)
add_custom_command(OUTPUT ${archive}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${archive} --format=zip
          brasquel.exe LISEZMOI.TXT
  DEPENDS brasquel ${PROJECT_BINARY_DIR}/LISEZMOI.TXT VERBATIM)
add_custom_target(brasquel_windows_zip ALL DEPENDS ${archive})

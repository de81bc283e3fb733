# windows.cmake: brasquel.exe, a console program for 64-bit Windows, and its zip.
#
# Included by the top-level CMakeLists.txt when cross-compiling for Windows
# (the windows preset). Statically linked: the one file runs on any Windows
# with nothing but the system's own DLLs.
set(windows_platform ${BRASQUEL_HOST_SOURCES}
  src/platform/windows/host_operations.cpp
  src/platform/windows/console.cpp
  src/platform/windows/files.cpp
  src/platform/windows/keyboard.cpp
  src/platform/windows/memory.cpp
  src/platform/windows/paths.cpp
  src/platform/windows/search.cpp
  src/platform/windows/wide.cpp
  src/platform/windows/control.cpp
  src/platform/windows/steps.cpp
  src/platform/host/interruption.cpp)

add_library(brasquel_windows_core OBJECT ${BRASQUEL_CORE_SOURCES} ${windows_platform})
target_include_directories(brasquel_windows_core PUBLIC src/platform/windows)
target_compile_definitions(brasquel_windows_core PUBLIC UNICODE _UNICODE
  WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
target_compile_options(brasquel_windows_core PUBLIC -fno-exceptions -fno-rtti)

# Archives, CD images, FAT disk images and virtual hard disks walked into
# (disk images cleaned in place as on Linux), with liblhasa, libarchive,
# liblzma, libbz2, libmspack, libvhdi, libvmdk and libqcow that
# tools/build-windows-libs.sh builds for MinGW-w64 (zlib is Debian's
# libz-mingw-w64-dev). A brasquel.exe without them would read no
# archive and no image yet say "ok" for each: no such build is made, the
# configuration stops and says how to get them.
set(BRASQUEL_WINDOWS_LIBS ${PROJECT_SOURCE_DIR}/build/windows-libs CACHE PATH
  "Where tools/build-windows-libs.sh left liblhasa, libarchive, liblzma, libbz2, libmspack, libvhdi, libvmdk and libqcow for MinGW-w64")
set(windows_archive_libraries)
foreach(library archive lhasa lzma bz2 mspack)
  list(APPEND windows_archive_libraries ${BRASQUEL_WINDOWS_LIBS}/lib/lib${library}.a)
endforeach()
find_library(BRASQUEL_WINDOWS_ZLIB NAMES libz.a z)
# The readers of virtual hard disks, each an archive whose copies of the
# libyal support libraries stay its own (tools/libyal-object.sh).
set(windows_libyal_archives)
set(windows_libyal_isolated)
foreach(name vhdi vmdk qcow)
  set(archive ${BRASQUEL_WINDOWS_LIBS}/lib/lib${name}.a)
  brasquel_libyal_archive(isolated x86_64-w64-mingw32- ${name} ${archive})
  list(APPEND windows_libyal_archives ${archive})
  list(APPEND windows_libyal_isolated ${isolated})
endforeach()
set(windows_missing)
foreach(library ${windows_archive_libraries} ${windows_libyal_archives} ${BRASQUEL_WINDOWS_ZLIB})
  if(NOT EXISTS "${library}")
    list(APPEND windows_missing ${library})
  endif()
endforeach()
if(windows_missing)
  message(FATAL_ERROR "brasquel.exe needs its archive libraries built for MinGW-w64, "
    "and these are missing: ${windows_missing}.\n"
    "Build them from Debian's source packages (a few minutes, once):\n"
    "  tools/build-windows-libs.sh build/windows-libs\n"
    "(zlib: apt-get install libz-mingw-w64-dev), then configure again; or give "
    "-DBRASQUEL_WINDOWS_LIBS=DIR where they were built.")
endif()
# What the container layer needs of the host: its files as byte sources,
# its walk, and the names of DOS's disks.
set(windows_image_sources
  src/containers/host/windows_source.cpp
  src/containers/host/windows_walk.cpp
  src/platform/image/cp437.cpp)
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
# libmspack's off_t is 64 bits, as its configure script chose for MinGW-w64.
set_source_files_properties(src/containers/mspack_io.cpp
  src/containers/mscompress/mscompress.cpp src/containers/cab/cab.cpp
  PROPERTIES COMPILE_DEFINITIONS _FILE_OFFSET_BITS=64)
# The libraries' headers would otherwise ask for their DLLs' imports.
target_compile_definitions(brasquel_windows_containers PRIVATE LIBARCHIVE_STATIC LZMA_API_STATIC)
add_custom_target(brasquel_libyal DEPENDS ${windows_libyal_isolated})
add_dependencies(brasquel_windows_containers brasquel_libyal)
target_link_libraries(brasquel_windows_containers PUBLIC brasquel_windows_core
  ${windows_archive_libraries} ${windows_libyal_isolated} ${BRASQUEL_WINDOWS_ZLIB})
message(STATUS "brasquel.exe walks into archives (libraries in ${BRASQUEL_WINDOWS_LIBS})")
# Read by the Wine tests, which skip the archive cases without them.
file(WRITE ${PROJECT_BINARY_DIR}/containers.txt "ON\n")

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
# ... and the Windows removal's steps and console events (windows_faults.cpp).
target_sources(brasquel-faults PRIVATE src/platform/faults/windows_faults.cpp)
target_link_options(brasquel-faults PRIVATE -Wl,--wrap=windows_step_dispose
  -Wl,--wrap=windows_step_flush)

# The Wine tests' helper: console control events sent to a program, and a
# file held locked while it runs (tests/windows/helper.cpp).
add_executable(brasquel-test-helper tests/windows/helper.cpp)
target_compile_definitions(brasquel-test-helper PRIVATE UNICODE _UNICODE _WIN32_WINNT=0x0601)
target_link_options(brasquel-test-helper PRIVATE ${windows_link_options})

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

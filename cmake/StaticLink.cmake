# Release programs link the libraries they can statically. The desktop front
# end starts tavix once per request, and every shared library costs the
# dynamic loader a search, a mapping and its relocations on each start. Debian's
# -dev packages ship the archives; what has none (glibc, and what is only
# loaded with dlopen when needed: libcurl, librsvg, the profilers) stays
# shared. Included by the top-level CMakeLists.txt after the packages are
# found, only when TAVIX_STATIC_LINK is on.

# Points an imported library target at the static archive `archive` (a file
# name searched for, or a full path).
function(tavix_link_archive target archive)
  if(IS_ABSOLUTE "${archive}")
    set(path "${archive}")
  else()
    find_library(path NAMES "${archive}" NO_CACHE REQUIRED)
  endif()
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${path}" IMPORTED_LOCATION_NONE "${path}"
                                             IMPORTED_LOCATION_RELEASE "${path}" IMPORTED_NO_SONAME TRUE)
endfunction()

# The imported targets are changed rather than the find modules asked for
# archives, so a build folder configured before keeps no cached shared path.
tavix_link_archive(ZLIB::ZLIB libz.a)
tavix_link_archive(OpenSSL::Crypto libcrypto.a)
tavix_link_archive(OpenSSL::SSL libssl.a)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS} Threads::Threads)
tavix_link_archive(protobuf::libprotobuf libprotobuf.a)
# libprotobuf registers the descriptors of its own descriptor.proto from a
# constructor of descriptor.pb.o, a third of a short run's work, although the
# program uses no reflection. The programs link a copy of the archive, made
# here in the build folder, whose descriptor.pb.o lacks that constructor: the
# runtime registers the file the first time one of its descriptors is asked
# for, as it does for tavix.proto (see LazyProtoRegistration.cmake). The
# default instances keep their own constructor. Where the archive is not
# built that way, it is linked as it is.
get_target_property(protobuf_archive protobuf::libprotobuf IMPORTED_LOCATION)
set(lazy_dir "${CMAKE_BINARY_DIR}/protobuf-lazy")
set(lazy_archive "${lazy_dir}/libprotobuf.a")
set(registration_section .init_array.00102)
file(REMOVE_RECURSE "${lazy_dir}")
file(MAKE_DIRECTORY "${lazy_dir}")
execute_process(COMMAND ${CMAKE_AR} x "${protobuf_archive}" descriptor.pb.o WORKING_DIRECTORY "${lazy_dir}"
                RESULT_VARIABLE extracted)
execute_process(COMMAND ${CMAKE_OBJDUMP} -h "${lazy_dir}/descriptor.pb.o" OUTPUT_VARIABLE sections ERROR_QUIET)
string(FIND "${sections}" " ${registration_section} " has_section)
if(extracted EQUAL 0 AND NOT has_section EQUAL -1)
  file(COPY_FILE "${protobuf_archive}" "${lazy_archive}")
  execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=${registration_section}
                          --remove-section=.rela${registration_section} descriptor.pb.o
                  WORKING_DIRECTORY "${lazy_dir}" RESULT_VARIABLE stripped)
  execute_process(COMMAND ${CMAKE_AR} r "${lazy_archive}" descriptor.pb.o
                  WORKING_DIRECTORY "${lazy_dir}" RESULT_VARIABLE replaced)
  if(stripped EQUAL 0 AND replaced EQUAL 0)
    tavix_link_archive(protobuf::libprotobuf "${lazy_archive}")
  else()
    message(STATUS "libprotobuf linked as it is: its copy could not be made")
  endif()
else()
  message(STATUS "libprotobuf linked as it is: descriptor.pb.o has no ${registration_section}")
endif()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${protobuf_archive}")
set_property(TARGET protobuf::libprotobuf APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB Threads::Threads)
tavix_link_archive(yaml-cpp libyaml-cpp.a)
tavix_link_archive(mongo::bson_shared libbson-static-1.0.a)
set_property(TARGET mongo::bson_shared APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS BSON_STATIC)
# The RE2 target of pkg-config names the shared library in its link line.
find_library(re2_archive NAMES libre2.a NO_CACHE REQUIRED)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES "${re2_archive};Threads::Threads")
# fmt has no archive: its header-only form, so no program needs libfmt.so
# (the linker drops it with --as-needed).
add_compile_definitions(FMT_HEADER_ONLY=1)
set_property(TARGET fmt::fmt PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_link_options(-Wl,--as-needed)

# Relative relocations packed as DT_RELR: a statically linked program carries
# some 12,000 of them (vtables, type information and pointer tables of
# libstdc++, protobuf and the generated code), and the loader applies them on
# every start. Packed, the table shrinks from 300 KB of 24-byte entries to
# 2 KB of bitmaps, which the loader reads and walks in a fraction of the
# instructions (tavix --version: 663,000 -> 592,000). The program stays
# position independent. lld 14 packs them without the version dependency that
# glibc's loader requires, so GNU ld links them where it can.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=bfd;-Wl,-z,pack-relative-relocs;-Wl,--fatal-warnings" TAVIX_LINKER_RELR)
if(TAVIX_LINKER_RELR)
  add_link_options(-fuse-ld=bfd -Wl,-z,pack-relative-relocs)
endif()

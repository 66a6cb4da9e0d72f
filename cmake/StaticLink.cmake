# Release programs link the libraries they can statically. The desktop front
# end starts tavix once per request, and every shared library costs the
# dynamic loader a search, a mapping and its relocations on each start. Debian's
# -dev packages ship the archives; what has none (glibc, and what is only
# loaded with dlopen when needed: libcurl, librsvg, the profilers) stays
# shared. Included by the top-level CMakeLists.txt after the packages are
# found, only when TAVIX_STATIC_LINK is on.

# Points an imported library target at the static archive `archive`.
function(tavix_link_archive target archive)
  find_library(path NAMES "${archive}" NO_CACHE REQUIRED)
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

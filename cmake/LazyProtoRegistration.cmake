# Copies a protoc-generated .pb.cc without the static object that registers
# the file's descriptors with the protobuf runtime as the program starts.
# The generated code registers them anyway the first time a message's
# descriptor or reflection is asked for (AssignDescriptors adds the file
# first), so a run that never encodes a message through reflection skips
# parsing the whole schema.
#
#   cmake -DIN=<generated .pb.cc> -DOUT=<copy> -P LazyProtoRegistration.cmake
file(READ "${IN}" source)
string(REGEX MATCH "\n[^\n]*static ::_pbi::AddDescriptorsRunner dynamic_init_dummy_[A-Za-z0-9_]*\\([^\n]*\n" runner "${source}")
if(NOT runner)
  message(FATAL_ERROR "${IN}: no AddDescriptorsRunner found (protoc's output changed?)")
endif()
string(REPLACE "${runner}" "\n// Registered on first use of a descriptor (see LazyProtoRegistration.cmake).\n" source "${source}")
file(WRITE "${OUT}.tmp" "${source}")
file(RENAME "${OUT}.tmp" "${OUT}")

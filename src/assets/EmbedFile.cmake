# Writes a C++ source that defines assets::FUNCTION() over a file's bytes,
# optionally followed by zero bytes. Run as:
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DFUNCTION=Name [-DPADDING=n] -P EmbedFile.cmake
if(NOT DEFINED PADDING)
  set(PADDING 0)
endif()

file(READ "${INPUT}" hex HEX)
if(PADDING GREATER 0)
  foreach(i RANGE 1 ${PADDING})
    string(APPEND hex "00")
  endforeach()
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${INPUT}.\n"
  "#include \"assets/Assets.hpp\"\n\n"
  "namespace assets {\n"
  "namespace {\n"
  "const unsigned char bytes[] = {${bytes}};\n"
  "}\n\n"
  "std::span<const unsigned char> ${FUNCTION}()\n"
  "{\n"
  "    return bytes;\n"
  "}\n"
  "} // namespace assets\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

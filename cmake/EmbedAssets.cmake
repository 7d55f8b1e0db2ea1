# Writes OUTPUT, a C++ file that defines WebAssets() (src/web/WebAssets.h)
# with every file below ASSETS_DIR as a byte array. Run by the build with
#   cmake -DASSETS_DIR=... -DOUTPUT=... -P EmbedAssets.cmake
file(GLOB_RECURSE files RELATIVE ${ASSETS_DIR} ${ASSETS_DIR}/*)
list(SORT files)
set(arrays "")
set(table "")
set(n 0)
foreach(name ${files})
  file(READ ${ASSETS_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "const char kAsset${n}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(kAsset${n}, ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
if(n EQUAL 0)
  set(table "    {\"\", std::string_view()},\n")
endif()
file(WRITE ${OUTPUT}.tmp "// Made by the build from src/web/assets/: do not edit.
#include \"web/WebAssets.h\"

namespace {
${arrays}
const TWebAsset kAssets[] = {
${table}};
} // namespace

std::span<const TWebAsset> WebAssets()
{
    return std::span<const TWebAsset>(kAssets, ${n});
}
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)

# cmake -DASSET_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_assets.cmake
# Writes every file below ASSET_DIR as a string literal served at "/" + its
# relative path. String literals compile far faster than byte-array initialisers.
file(GLOB_RECURSE files RELATIVE ${ASSET_DIR} ${ASSET_DIR}/*)
list(SORT files)
set(out "// Generated from ${ASSET_DIR}; do not edit.\n#include \"app/app/web_assets.hpp\"\n\nnamespace torvi {\n\nconst StaticAssetFile embedded_asset_files[] = {\n")
set(count 0)
foreach(name IN LISTS files)
  file(READ ${ASSET_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # One literal per 4 KiB keeps lines short; adjacent literals join.
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){4096})" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND out "  {\"/${name}\", std::string_view(\n    \"${escaped}\", ${size})},\n")
  math(EXPR count "${count} + 1")
endforeach()
string(APPEND out "};\n\nconst std::size_t embedded_asset_file_count = ${count};\n\n}  // namespace torvi\n")
file(WRITE ${OUTPUT}.new "${out}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)

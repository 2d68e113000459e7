# cmake -DROUTE_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_routes.cmake
# Writes every <id>.json below ROUTE_DIR, in ascending id order, into the table
# of built-in route documents as string literals (each byte escaped, one literal per
# 64 bytes; adjacent literals join).
file(GLOB files RELATIVE ${ROUTE_DIR} ${ROUTE_DIR}/*.json)
list(SORT files)
set(out "// Generated from ${ROUTE_DIR}; do not edit.\n#include \"app/routes/route_library.hpp\"\n\nnamespace torvi::routes {\nnamespace {\n")
set(entries "")
set(count 0)
foreach(name IN LISTS files)
  string(REGEX REPLACE "\\.json$" "" id "${name}")
  file(READ ${ROUTE_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # One line of source per 64 bytes; adjacent literals join.
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND out "constexpr char document_${count}[] =\n    \"${escaped}\";\n")
  string(APPEND entries "    {\"${id}\", std::string_view(document_${count}, ${size})},\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  string(APPEND out "}  // namespace\n\nstd::span<const BuiltinRouteDocument> builtin_route_documents() { return {}; }\n\n}  // namespace torvi::routes\n")
else()
  string(APPEND out "\nconstexpr BuiltinRouteDocument documents[] = {\n${entries}};\n\n}  // namespace\n\nstd::span<const BuiltinRouteDocument> builtin_route_documents() { return documents; }\n\n}  // namespace torvi::routes\n")
endif()
file(WRITE ${OUTPUT}.new "${out}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)

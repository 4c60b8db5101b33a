# Writes the page as a C++ byte array, so the installed program needs no file beside it.
# Inputs: IN (the HTML file), OUT (the .cpp to write).
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN} at build time; edit the HTML, not this file.\n"
  "#include \"panel/page.hpp\"\n\n"
  "namespace trevane::panel {\n\n"
  "namespace {\nconst unsigned char kPage[${size} + 1] = {\n${bytes}\n0};\n}  // namespace\n\n"
  "std::string_view embedded_page() {\n"
  "  return {reinterpret_cast<const char*>(kPage), ${size}};\n}\n\n"
  "}  // namespace trevane::panel\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

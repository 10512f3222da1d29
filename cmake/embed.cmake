# Writes the bytes of IN as the body of pq::build::releaseManifest() to OUT.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE "${OUT}.tmp" "#include \"base/build_info.h\"\nnamespace pq::build {\nnamespace { const char kManifest[] = {${body} 0}; }\nstd::string_view releaseManifest() { return std::string_view(kManifest, ${size}); }\n}\n")
file(RENAME "${OUT}.tmp" "${OUT}")

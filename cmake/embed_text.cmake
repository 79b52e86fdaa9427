# Turns a text file into a C++ source that defines it as a std::string_view constant, so that
# the file is edited as itself and shipped inside the executable.
#   cmake -DINPUT=page.html -DOUTPUT=page.cc -DNAME=setupPage -DHEADER=web/setup_page.h -P this
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; edit that file instead.
#include \"${HEADER}\"

namespace korvane {
namespace {
constexpr unsigned char kBytes[${size} + 1] = {
${bytes}0};
}  // namespace

const std::string_view ${NAME}(reinterpret_cast<const char*>(kBytes), ${size});

}  // namespace korvane
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

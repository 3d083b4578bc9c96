# Writes OUTPUT, a C++ source holding the BLOCKS (a list of files) back to back as kTuneData with
# the table kTunes; a file that would not change is left untouched.
set(_data "")
set(_table "")
set(_offset 0)
foreach(block ${BLOCKS})
  file(READ ${block} _hex HEX)
  string(LENGTH "${_hex}" _digits)
  math(EXPR _size "${_digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REPEAT "0x..," 24 _row)
  string(REGEX REPLACE "(${_row})" "\\1\n" _bytes "${_bytes}")
  string(APPEND _data "${_bytes}\n")
  string(APPEND _table "    {kTuneData + ${_offset}, ${_size}},\n")
  math(EXPR _offset "${_offset} + ${_size}")
endforeach()
set(_text "// Generated from tunes/tuneN.rtune by tunes/embed.cmake; do not edit.
#include <cstddef>
#include <cstdint>

#include \"tunes/tunes.h\"

namespace rn::tunes {

// The six blocks back to back, tune 1 first.
alignas(16) const uint8_t kTuneData[] = {
${_data}};

const TuneBlock kTunes[6] = {
${_table}};

}  // namespace rn::tunes
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${_text}")

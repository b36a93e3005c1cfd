# Mends the proxy that widl generates: for an [out] parameter that points to a string or to an
# array of strings, widl's stubless tables name the pointee instead of the parameter's own
# reference pointer, so the string never crosses (the client gets a null pointer). Such a
# parameter is pointed back at the reference pointer, as is done for every other [out] pointer.
# An [in] array of strings, whose type offset widl also gets wrong, is mended below.
# Arguments: -DIN=<generated proxy> -DOUT=<mended proxy>
file(READ ${IN} text)

# Pointers right before their pointee (offset 2), by the pointee's offset: reference pointers
# [allocated_on_stack][pointer_deref] (0x11, 0x14) as ref_<offset>, object pointers (0x13, 0x0)
# as op_<offset>.
function(collect prefix code)
  string(REGEX MATCHALL "/\\* [0-9]+ \\([^)\n]*\\) \\*/\n[ \t]+${code},[^\n]*\n[ \t]+NdrFcShort\\(0x2\\)," found "${text}")
  foreach(entry IN LISTS found)
    string(REGEX MATCH "^/\\* ([0-9]+) " _ "${entry}")
    math(EXPR target "${CMAKE_MATCH_1} + 4")
    set(${prefix}_${target} ${CMAKE_MATCH_1} PARENT_SCOPE)
  endforeach()
endfunction()
collect(ref "0x11, 0x14")
collect(op "0x13, 0x0")

# Points the parameter description `p` at type offset `to`.
set(fixed 0)
macro(mend p to)
  math(EXPR hex "${to}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "NdrFcShort\\(0x[0-9a-f]+\\),([ \t]*)/\\* type offset = [0-9]+ \\*/$"
         "NdrFcShort(${hex}),\\1/* type offset = ${to} (mended) */" mended "${p}")
  string(REPLACE "${p}" "${mended}" text "${text}")
  math(EXPR fixed "${fixed} + 1")
endmacro()
string(REGEX MATCHALL "/\\* flags: [^\n]*srv size[^\n]*\n[^\n]*\n[ \t]+NdrFcShort\\(0x[0-9a-f]+\\),[ \t]*/\\* type offset = [0-9]+ \\*/"
       params "${text}")
list(REMOVE_DUPLICATES params)
foreach(p IN LISTS params)
  string(REGEX MATCH "type offset = ([0-9]+) " _ "${p}")
  set(x ${CMAKE_MATCH_1})
  set(to "")
  if(DEFINED ref_${x})
    set(to ${ref_${x}})
  elseif(DEFINED op_${x} AND DEFINED ref_${op_${x}})
    set(to ${ref_${op_${x}}})
  endif()
  if(to STREQUAL "")
    continue()
  endif()
  mend("${p}" ${to})
endforeach()

# An [in] array of strings (a conformant array of string pointers, FC_BOGUS_ARRAY) is a simple
# reference parameter, whose type offset must name the array itself; widl names a point four
# bytes inside the array's description, and the stub then rejects every call with
# RPC_X_BAD_STUB_DATA. Such a parameter is pointed back at the start of its array.
string(REGEX MATCHALL "/\\* ([0-9]+) \\([^)\n]*\\) \\*/\n[ \t]+0x21,[ \t]*/\\* FC_BOGUS_ARRAY \\*/" arrays "${text}")
foreach(entry IN LISTS arrays)
  string(REGEX MATCH "^/\\* ([0-9]+) " _ "${entry}")
  math(EXPR inside "${CMAKE_MATCH_1} + 4")
  set(array_${inside} ${CMAKE_MATCH_1})
endforeach()
string(REGEX MATCHALL "/\\* flags: [^\n]*in, simple ref \\*/\n[^\n]*\n[ \t]+NdrFcShort\\(0x[0-9a-f]+\\),[ \t]*/\\* type offset = [0-9]+ \\*/"
       params "${text}")
list(REMOVE_DUPLICATES params)
foreach(p IN LISTS params)
  string(REGEX MATCH "type offset = ([0-9]+) " _ "${p}")
  if(NOT DEFINED array_${CMAKE_MATCH_1})
    continue()
  endif()
  set(to ${array_${CMAKE_MATCH_1}})
  mend("${p}" ${to})
endforeach()

message(STATUS "proxy: ${fixed} string parameters mended")
file(WRITE ${OUT} "${text}")

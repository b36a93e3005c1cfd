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

# An [in] array whose elements hold pointers (item definitions, VARIANTs, strings; FC_BOGUS_ARRAY)
# is described by widl as a simple reference parameter naming the array itself. The stub then
# unmarshals the array into memory of its own but frees only what its elements point to, never
# the array: every call leaves the array behind in the receiving process (48 bytes per item
# definition, 24 per VARIANT). Described as an ordinary reference pointer (FC_RP) to the array,
# which is the same on the wire, the stub frees the array as well.
string(REGEX MATCHALL "/\\* ([0-9]+) \\*/\n[ \t]+0x11, 0x0,[ \t]*/\\* FC_RP \\*/\n[ \t]+NdrFcShort\\(0x[0-9a-f]+\\),[ \t]*/\\* Offset= -?[0-9]+ \\([0-9]+\\) \\*/"
       pointers "${text}")
foreach(entry IN LISTS pointers)
  string(REGEX MATCH "^/\\* ([0-9]+) " _ "${entry}")
  set(rp ${CMAKE_MATCH_1})
  string(REGEX MATCH "\\(([0-9]+)\\) \\*/$" _ "${entry}")
  set(rp_to_${CMAKE_MATCH_1} ${rp})
endforeach()
set(freed 0)
set(added "")
string(REGEX MATCH "#define TYPE_FORMAT_STRING_SIZE ([0-9]+)" _ "${text}")
set(type_size ${CMAKE_MATCH_1})
math(EXPR type_end "${type_size} - 1")  # the closing 0x0
string(REGEX MATCHALL "NdrFcShort\\(0x10b\\),[ \t]*/\\* flags: must size, must free, in, simple ref \\*/\n[^\n]*\n[ \t]+NdrFcShort\\(0x[0-9a-f]+\\),[ \t]*/\\* type offset = [0-9]+[^\n]*\\*/"
       params "${text}")
list(REMOVE_DUPLICATES params)
foreach(p IN LISTS params)
  string(REGEX MATCH "type offset = ([0-9]+)" _ "${p}")
  set(x ${CMAKE_MATCH_1})
  if(NOT "${text}" MATCHES "/\\* ${x} \\([^)\n]*\\) \\*/\n[ \t]+0x21,[ \t]*/\\* FC_BOGUS_ARRAY")
    continue()
  endif()
  if(NOT DEFINED rp_to_${x})
    # None was generated (arrays of strings): one is added at the end of the type descriptions.
    math(EXPR delta "${x} - ${type_end} - 2")
    if(delta LESS 0)
      math(EXPR delta "${delta} + 65536")
    endif()
    math(EXPR dhex "${delta}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND added "/* ${type_end} */\n        0x11, 0x0,\t/* FC_RP */\n        NdrFcShort(${dhex}),\t/* Offset= (${x}) (added) */\n")
    set(rp_to_${x} ${type_end})
    math(EXPR type_end "${type_end} + 4")
  endif()
  math(EXPR hex "${rp_to_${x}}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "NdrFcShort\\(0x10b\\),([ \t]*)/\\* flags: must size, must free, in, simple ref \\*/"
         "NdrFcShort(0xb),\\1/* flags: must size, must free, in (mended) */" mended "${p}")
  string(REGEX REPLACE "NdrFcShort\\(0x[0-9a-f]+\\),([ \t]*)/\\* type offset = [0-9]+[^\n]*\\*/$"
         "NdrFcShort(${hex}),\\1/* type offset = ${rp_to_${x}} (mended) */" mended "${mended}")
  string(REPLACE "${p}" "${mended}" text "${text}")
  math(EXPR freed "${freed} + 1")
endforeach()

if(NOT added STREQUAL "")
  string(FIND "${text}" "__MIDL_TypeFormatString =" at)
  string(SUBSTRING "${text}" ${at} -1 tail)
  string(SUBSTRING "${text}" 0 ${at} head)
  string(FIND "${tail}" "        0x0\n    }\n};" close)
  if(close LESS 0)
    message(FATAL_ERROR "the end of the type descriptions was not found")
  endif()
  string(SUBSTRING "${tail}" 0 ${close} before)
  string(SUBSTRING "${tail}" ${close} -1 after)
  math(EXPR new_size "${type_end} + 1")
  string(REPLACE "#define TYPE_FORMAT_STRING_SIZE ${type_size}" "#define TYPE_FORMAT_STRING_SIZE ${new_size}" head "${head}")
  set(text "${head}${before}${added}${after}")
endif()
message(STATUS "proxy: ${fixed} string parameters mended, ${freed} [in] arrays freed")
file(WRITE ${OUT} "${text}")

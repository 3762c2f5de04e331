# orvek_cleanup_digests(<digests file> <output .cpp>)
# Reads a digests file (lines "<64 lowercase hex>  <file name>", '#' comments) and writes the
# C++ table of orvekFormattingHashes(). Exactly the six model files must be listed, once each.
function(orvek_cleanup_digests input output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  file(STRINGS ${input} lines)
  set(expected config.json tokenizer_config.json tokenizer.json chat_template.jinja
               model.safetensors.index.json model.safetensors)
  set(seen "")
  set(entries "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*(#.*)?$")
      continue()
    endif()
    if(NOT line MATCHES "^([0-9a-f]+)[ \t]+\\*?([^ \t]+)[ \t]*$")
      message(FATAL_ERROR "${input}: cannot read the line '${line}'")
    endif()
    set(digest ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    string(LENGTH "${digest}" length)
    if(NOT length EQUAL 64)
      message(FATAL_ERROR "${input}: the digest of ${name} is not 64 hexadecimal characters")
    endif()
    if(NOT name IN_LIST expected)
      message(FATAL_ERROR "${input}: ${name} is not one of the cleanup model files")
    endif()
    if(name IN_LIST seen)
      message(FATAL_ERROR "${input}: ${name} is listed twice")
    endif()
    list(APPEND seen ${name})
    string(APPEND entries "      {\"${name}\", \"${digest}\"},\n")
  endforeach()
  list(LENGTH seen count)
  if(NOT count EQUAL 6)
    message(FATAL_ERROR "${input}: expected the digests of six files, found ${count}")
  endif()
  file(CONFIGURE OUTPUT ${output} CONTENT [=[
// Generated from @input@ at configure time; edit that file, not this one.
#include "speech-helper/CleanupModelDigests.h"

namespace orvek {

const CleanupModelDigests& orvekFormattingHashes() {
  static const CleanupModelDigests table{
@entries@  };
  return table;
}

}  // namespace orvek
]=] @ONLY)
endfunction()

# The built-in trust anchors: the Mozilla root set of Debian's ca-certificates package, turned
# into a source file at build time so the executable reads no certificate file at run time.
#
# Included from tarvek-link/CMakeLists.txt it adds the generated file to tarvek-link-pfx; run
# with `cmake -P` (ANCHOR_FILES separated by "|", OUT) it writes that file.

if(CMAKE_SCRIPT_MODE_FILE)
  string(REPLACE "|" ";" ANCHOR_FILES "${ANCHOR_FILES}")
  set(body "")
  set(count 0)
  foreach(file IN LISTS ANCHOR_FILES)
    file(READ "${file}" text)
    string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" pems "${text}")
    foreach(pem IN LISTS pems)
      string(APPEND body "    R\"PEM(${pem}\n)PEM\",\n")
      math(EXPR count "${count} + 1")
    endforeach()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "no certificate found in ${ANCHOR_FILES}")
  endif()
  file(WRITE "${OUT}.new"
    "// Generated at build time from the system's Mozilla root set; do not edit.\n"
    "#include <cstddef>\n\n"
    "namespace tarvek::link::detail {\n\n"
    "extern const char* const BUILTIN_ANCHOR_PEMS[];\n"
    "extern const std::size_t BUILTIN_ANCHOR_COUNT;\n\n"
    "const char* const BUILTIN_ANCHOR_PEMS[] = {\n${body}};\n"
    "const std::size_t BUILTIN_ANCHOR_COUNT = ${count};\n\n"
    "}  // namespace tarvek::link::detail\n")
  file(RENAME "${OUT}.new" "${OUT}")
  return()
endif()

set(TARVEK_ANCHOR_DIR /usr/share/ca-certificates/mozilla CACHE PATH
    "Folder of the public web root certificates embedded as built-in trust anchors")
set(TARVEK_ANCHOR_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
    "Bundle used for the built-in trust anchors when TARVEK_ANCHOR_DIR holds none")
file(GLOB tarvek_anchor_files CONFIGURE_DEPENDS ${TARVEK_ANCHOR_DIR}/*.crt)
list(SORT tarvek_anchor_files)
if(NOT tarvek_anchor_files)
  if(NOT EXISTS ${TARVEK_ANCHOR_BUNDLE})
    message(FATAL_ERROR "the built-in trust anchors need Debian's ca-certificates package")
  endif()
  set(tarvek_anchor_files ${TARVEK_ANCHOR_BUNDLE})
endif()
string(REPLACE ";" "|" tarvek_anchor_arg "${tarvek_anchor_files}")
set(tarvek_anchor_cpp ${CMAKE_CURRENT_BINARY_DIR}/builtin_anchors_data.cpp)
add_custom_command(
  OUTPUT ${tarvek_anchor_cpp}
  COMMAND ${CMAKE_COMMAND} "-DANCHOR_FILES=${tarvek_anchor_arg}" -DOUT=${tarvek_anchor_cpp}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${tarvek_anchor_files} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the built-in trust anchors"
  VERBATIM)
target_sources(tarvek-link-pfx PRIVATE ${tarvek_anchor_cpp})

# Text files compiled into the program: each becomes a generated .cpp defining a
# function that returns the file's text as a std::string_view.
#
#   include(${PROJECT_SOURCE_DIR}/cmake/embed.cmake)
#   quillmoth_embed(qm_app src/app/operate/dashboard/dashboard.html quillmoth::app::DashboardPage)
#
# The file is re-read whenever it changes. Run with -P, this file writes one such .cpp.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ ${INPUT} text)
  set(delimiter "qm_embed")
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} contains the raw string's end ')${delimiter}\"'")
  endif()
  string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
  set(ns ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  file(WRITE ${OUTPUT}.tmp
    "// Generated from ${INPUT} by cmake/embed.cmake: edit that file, not this one.\n"
    "#include <string_view>\n\n"
    "namespace ${ns} {\n\n"
    "std::string_view ${name}() {\n"
    "  static constexpr std::string_view kText = R\"${delimiter}(${text})${delimiter}\";\n"
    "  return kText;\n"
    "}\n\n"
    "}  // namespace ${ns}\n")
  file(RENAME ${OUTPUT}.tmp ${OUTPUT})
  return()
endif()

function(quillmoth_embed target input function)
  get_filename_component(input ${input} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  get_filename_component(stem ${input} NAME_WE)
  set(output ${PROJECT_BINARY_DIR}/generated/embedded_${stem}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DFUNCTION=${function}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${stem}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()

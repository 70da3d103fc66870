# tarvo_embed(<target> NAMESPACE <ns> FILES <path>=<symbol> ...)
# Compiles each file into a static library as a std::span<const unsigned char>
# returned by <ns>::<symbol>(). Regenerated whenever a file changes.
function(tarvo_embed target)
    cmake_parse_arguments(ARG "" "NAMESPACE" "FILES" ${ARGN})
    set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
    set(inputs "")
    set(pairs "")
    foreach(entry IN LISTS ARG_FILES)
        string(REPLACE "=" ";" parts "${entry}")
        list(GET parts 0 path)
        list(GET parts 1 symbol)
        list(APPEND inputs "${CMAKE_CURRENT_SOURCE_DIR}/${path}")
        list(APPEND pairs "${CMAKE_CURRENT_SOURCE_DIR}/${path}=${symbol}")
    endforeach()
    add_custom_command(OUTPUT "${generated}"
        COMMAND ${CMAKE_COMMAND} -DOUTPUT=${generated} -DNAMESPACE=${ARG_NAMESPACE}
                "-DPAIRS=${pairs}" -P "${PROJECT_SOURCE_DIR}/cmake/EmbedWrite.cmake"
        DEPENDS ${inputs} "${PROJECT_SOURCE_DIR}/cmake/EmbedWrite.cmake"
        VERBATIM)
    add_library(${target} STATIC "${generated}")
    target_compile_features(${target} PUBLIC cxx_std_20)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# One library per folder of src/. A layer may include only the layers it names,
# and no header below the models line may mention a Qt type. Both rules are
# checked when the project is configured, so a stray include fails at once.

set(TARVO_QT_FREE_LAYERS platform image raw registration calibration stacking hdr models)

function(tarvo_check_layer name)
    cmake_parse_arguments(ARG "" "" "ALLOWED;FILES" ${ARGN})
    set(allowed ${name} ${ARG_ALLOWED})
    foreach(file IN LISTS ARG_FILES)
        file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]+[\"<]")
        foreach(line IN LISTS lines)
            if(line MATCHES "#[ \t]*include[ \t]+\"([a-z_]+(/[a-z_]+)?)/[^\"]+\"")
                set(target_layer "${CMAKE_MATCH_1}")
                if(NOT target_layer MATCHES "^(ui/[a-z_]+|[a-z_]+)$")
                    continue()
                endif()
                # "image/codecs/x.h" belongs to the image layer.
                string(REGEX REPLACE "^(image|platform|raw|registration|calibration|stacking|hdr|models|app)/.*$" "\\1" target_layer "${target_layer}")
                list(FIND allowed "${target_layer}" found)
                if(found EQUAL -1)
                    message(FATAL_ERROR "Layer ${name} may not include ${target_layer}: ${file}: ${line}")
                endif()
            endif()
            list(FIND TARVO_QT_FREE_LAYERS "${name}" qt_free)
            if(qt_free GREATER -1 AND file MATCHES "\\.h$" AND line MATCHES "<Q[A-Za-z]+>")
                message(FATAL_ERROR "Header of layer ${name} mentions Qt: ${file}: ${line}")
            endif()
        endforeach()
    endforeach()
endfunction()

# tarvo_layer(<folder> [DEPENDS <layer targets>] [QT <Qt components>])
function(tarvo_layer folder)
    cmake_parse_arguments(ARG "" "" "DEPENDS;ALLOWED;LIBS" ${ARGN})
    string(REPLACE "/" "_" target "tarvo_${folder}")
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
        "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp"
        "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.h")
    tarvo_check_layer(${folder} ALLOWED ${ARG_ALLOWED} FILES ${sources})
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(NOT sources)
        # A layer not yet written links as nothing.
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
        target_link_libraries(${target} INTERFACE tarvo_flags ${ARG_DEPENDS})
        return()
    endif()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
        "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp"
        "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.h")
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC tarvo_flags ${ARG_DEPENDS} PRIVATE ${ARG_LIBS})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

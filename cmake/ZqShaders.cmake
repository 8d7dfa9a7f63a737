# Build-time shaders: the one way GLSL we write becomes SPIR-V that the program or a test carries.
#
# zq_spirv_header(OUTPUT header SOURCE glsl NAME symbol [SCALAR_BLOCK_LAYOUT]
#                 [DEFINES NAME=VALUE...] [INCLUDE_DIRS dirs...] [DEPENDS files...])
# compiles SOURCE with glslangValidator for Vulkan 1.3 (with the macros of DEFINES and the include
# directories of INCLUDE_DIRS), checks the module with spirv-val (which accepts the scalar block
# layout when SCALAR_BLOCK_LAYOUT is given: the device must enable that feature), and writes a
# header that defines `inline constexpr std::uint32_t symbol[]` holding the module's words. A
# module spirv-val rejects fails the build. DEPENDS names files the source includes. Add the
# header to a target's sources so that it is generated first.
find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)
find_program(SPIRV_VAL spirv-val REQUIRED)
set(ZQ_SPV_TO_HEADER ${CMAKE_CURRENT_LIST_DIR}/spv_to_header.cmake)

function(zq_spirv_header)
    cmake_parse_arguments(ARG "SCALAR_BLOCK_LAYOUT" "OUTPUT;SOURCE;NAME"
                          "DEFINES;INCLUDE_DIRS;DEPENDS" ${ARGN})
    if(NOT ARG_OUTPUT OR NOT ARG_SOURCE OR NOT ARG_NAME)
        message(FATAL_ERROR "zq_spirv_header needs OUTPUT, SOURCE and NAME")
    endif()
    get_filename_component(out_dir ${ARG_OUTPUT} DIRECTORY)
    set(spv ${ARG_OUTPUT}.spv)
    set(defines)
    foreach(define IN LISTS ARG_DEFINES)
        list(APPEND defines -D${define})
    endforeach()
    foreach(dir IN LISTS ARG_INCLUDE_DIRS)
        list(APPEND defines -I${dir})
    endforeach()
    set(val_options)
    if(ARG_SCALAR_BLOCK_LAYOUT)
        set(val_options --scalar-block-layout)
    endif()
    add_custom_command(
        OUTPUT ${ARG_OUTPUT}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
        COMMAND ${GLSLANG_VALIDATOR} --quiet -V --target-env vulkan1.3 ${defines} -o ${spv}
                ${ARG_SOURCE}
        COMMAND ${SPIRV_VAL} ${val_options} --target-env vulkan1.3 ${spv}
        COMMAND ${CMAKE_COMMAND} -DSPV=${spv} -DHEADER=${ARG_OUTPUT} -DNAME=${ARG_NAME}
                -DSOURCE=${ARG_SOURCE} -P ${ZQ_SPV_TO_HEADER}
        DEPENDS ${ARG_SOURCE} ${ARG_DEPENDS} ${ZQ_SPV_TO_HEADER}
        COMMENT "SPIR-V ${ARG_NAME}"
        VERBATIM)
endfunction()

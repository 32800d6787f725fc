# The loader's own decoding code built for this machine: lzma_decode.cpp on
# the LZMA SDK's LzmaDec.c with 32-bit cells, as the loader builds them.
# Every host build of it comes from here; OPTIONS adds a build's own
# instrumentation (sanitizers, fuzzer coverage).
set(LOADER_DECODER_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../loader)

function(add_loader_decoder name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "OPTIONS")
    add_library(${name} STATIC ${LOADER_DECODER_SOURCE_DIR}/lzma_decode.cpp
                               ${LZMA_SDK_DIR}/LzmaDec.c)
    target_include_directories(${name} PUBLIC ${LOADER_DECODER_SOURCE_DIR}
                                       PRIVATE ${LZMA_SDK_DIR})
    target_compile_definitions(${name} PRIVATE _LZMA_PROB32)
    target_compile_options(${name} PRIVATE ${arg_OPTIONS})
    set_source_files_properties(${LZMA_SDK_DIR}/LzmaDec.c PROPERTIES COMPILE_OPTIONS -w)
endfunction()

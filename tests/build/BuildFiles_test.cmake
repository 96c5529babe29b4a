# The build files' own promise, run as `cmake -P` with WORK (an empty
# scratch folder) and CHECK (cmake/QuodraCheckListed.cmake): a small project
# that lists its sources the way ours do configures only when every listed
# source exists and every .cpp of its folder is listed.

function(configure_case name sources files expect_ok expect_text)
    set(dir ${WORK}/${name})
    file(REMOVE_RECURSE ${dir})
    file(MAKE_DIRECTORY ${dir})
    foreach(f ${files})
        file(WRITE ${dir}/${f} "int f_${name}() { return 0; }\n")
    endforeach()
    file(WRITE ${dir}/CMakeLists.txt
         "cmake_minimum_required(VERSION 3.16)\n"
         "project(check CXX)\n"
         "include(${CHECK})\n"
         "set(SOURCES ${sources})\n"
         "quodra_check_listed(\${CMAKE_CURRENT_SOURCE_DIR} \${SOURCES})\n"
         "add_library(lib STATIC \${SOURCES})\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${dir} -B ${dir}/build
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(expect_ok AND NOT rc EQUAL 0)
        message(FATAL_ERROR "${name}: the configuration failed:\n${out}${err}")
    endif()
    if(NOT expect_ok AND rc EQUAL 0)
        message(FATAL_ERROR "${name}: the configuration passed")
    endif()
    if(expect_text AND NOT "${out}${err}" MATCHES "${expect_text}")
        message(FATAL_ERROR "${name}: no \"${expect_text}\" in:\n${out}${err}")
    endif()
endfunction()

configure_case(all_listed "a.cpp;b.cpp" "a.cpp;b.cpp" TRUE "")
configure_case(unlisted "a.cpp" "a.cpp;b.cpp" FALSE "is listed in")
configure_case(missing "a.cpp;b.cpp" "a.cpp" FALSE "Cannot find source file")

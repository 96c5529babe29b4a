# Every source is listed by name: a missing file fails the configuration
# instead of silently dropping out of the build.  This check catches the
# other half, a source file added to a folder but listed nowhere.
function(quodra_check_listed folder)
    file(GLOB on_disk CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*.cpp)
    foreach(src ${on_disk})
        if(NOT src IN_LIST ARGN)
            message(FATAL_ERROR "${folder}/${src} is listed in no CMakeLists.txt")
        endif()
    endforeach()
endfunction()

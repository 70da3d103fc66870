# Every target of the project compiles with the same strict, reproducible flags.
add_library(tarvo_flags INTERFACE)
target_compile_options(tarvo_flags INTERFACE
    -Wall -Wextra -Wpedantic -Werror
    -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
    -Wimplicit-fallthrough -Wformat=2
    # Options are named at the call with designated initializers; the fields left out keep their defaults.
    -Wno-missing-field-initializers
    # g++ 12 reports false overlaps inside std::string at -O2.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
    # Results must not depend on how the compiler schedules multiply-adds.
    -ffp-contract=off -fno-fast-math)
target_compile_definitions(tarvo_flags INTERFACE QT_NO_KEYWORDS)
if(TARVO_SANITIZE)
    # The sanitizers' instrumentation makes g++'s flow analysis report
    # optionals and locals as uninitialised where they are not.
    target_compile_options(tarvo_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
        $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds>)
    target_link_options(tarvo_flags INTERFACE -fsanitize=address,undefined)
endif()

if(TARVO_BUILD_FUZZ)
    # Every library reports its coverage to the fuzzer.
    target_compile_options(tarvo_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()

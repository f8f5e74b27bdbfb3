# Every target of a fuzz build is instrumented for coverage and checked by ASan and UBSan; undefined
# behaviour stops the run like a crash. Set before any target, so the core is built the same way.
set(CARRIVO_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
# libstdc++ 12 headers call interfaces that clang flags as deprecated in C++23: noise only.
add_compile_options(${CARRIVO_SANITIZE} -fsanitize=fuzzer-no-link -g -O1 -Wno-deprecated-declarations)
add_link_options(${CARRIVO_SANITIZE})

# ASan + UBSan for every target of the build when JX_SANITIZE is on.
# Applied through the directory scope on purpose: the sanitizer runtime has to
# be in every object of the process (plugin, host stand-in, tests, gtest).
if(JX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

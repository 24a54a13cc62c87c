# Warnings are errors on every build; sanitizer flags for the asan and tsan presets.
add_compile_options(-Wall -Wextra -Wpedantic -Werror)

if(VORLEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VORLEN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

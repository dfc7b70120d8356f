# RELAY_SANITIZE: "address" builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, "thread" with ThreadSanitizer.
if(RELAY_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(RELAY_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT RELAY_SANITIZE STREQUAL "")
  message(FATAL_ERROR "RELAY_SANITIZE must be empty, 'address' or 'thread'")
endif()

# RELAY_SANITIZE: "address" builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, "thread" with ThreadSanitizer.
if(RELAY_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(RELAY_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Asio fences around its handler calls, which ThreadSanitizer does not
  # model; the scheduler's locks that hand the handlers between threads are
  # what orders them, and those it sees.  GCC warns at every such fence.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
elseif(NOT RELAY_SANITIZE STREQUAL "")
  message(FATAL_ERROR "RELAY_SANITIZE must be empty, 'address' or 'thread'")
endif()

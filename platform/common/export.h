// Symbol visibility for the relay libraries.
//
// Every library here is built with hidden visibility; OXBOW_EXPORT marks the
// classes and functions that form a library's public interface.  On ELF the
// same attribute serves for building and for using a library.

#ifndef PLATFORM_COMMON_EXPORT_H_
#define PLATFORM_COMMON_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define OXBOW_EXPORT __attribute__((visibility("default")))
#else
#define OXBOW_EXPORT
#endif

#endif  // PLATFORM_COMMON_EXPORT_H_

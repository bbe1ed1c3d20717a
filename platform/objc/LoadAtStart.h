#pragma once
// The one form of code that the libraries run before main: a class that
// registers itself with the object runtime while the program starts, as a
// class of a loaded library would be known by name before anyone asks for
// it. Everything else of the libraries is made at compile time or on first
// use; the libraries build with clang's -Wglobal-constructors, which refuses
// any other initialiser at namespace scope. Each registration is named in
// the list TV_LOAD_AT_START_REGISTRATIONS of cmake/StaticChecks.cmake, whose
// check refuses an unnamed one.
//
//   OBJC_LOAD_AT_START(FooRegistration, Foo::load());
//
// defines `extern "C" const bool FooRegistration`, true once the expression
// ran. A static library's object file that nothing names is left out of the
// link, its registration with it: a library whose registration sits in a
// file nothing else names has its build name the symbol for every program
// that links it (LINKER:--undefined=FooRegistration).
//
// The registration runs in an order that depends on the link, so what it
// reads must be made at compile time or on first use (constants are).

#if defined(__clang__)
#define OBJC_LOAD_AT_START_IGNORE_BEGIN \
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wglobal-constructors\"")
#define OBJC_LOAD_AT_START_IGNORE_END _Pragma("clang diagnostic pop")
#else
#define OBJC_LOAD_AT_START_IGNORE_BEGIN
#define OBJC_LOAD_AT_START_IGNORE_END
#endif

// The closing static_assert takes the use's semicolon.
#define OBJC_LOAD_AT_START(symbol, ...)       \
  OBJC_LOAD_AT_START_IGNORE_BEGIN             \
  extern "C" {                                \
  extern const bool symbol;                   \
  const bool symbol = ((__VA_ARGS__), true);  \
  }                                           \
  OBJC_LOAD_AT_START_IGNORE_END               \
  static_assert(true, "")

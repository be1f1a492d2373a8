// The sanitizers' options, linked into every program of a sanitized build:
// the tests, the fuzz targets and the report itself run with them however
// they are started, so no script has to set them.

// The first error ends the run, with a stack trace; leaks are errors. An
// allocation that cannot be met gives null, as malloc's does, since the
// program must cope with that.
extern "C" const char* __asan_default_options() {
  return "halt_on_error=1:abort_on_error=1:detect_leaks=1:"
         "allocator_may_return_null=1";
}

extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}

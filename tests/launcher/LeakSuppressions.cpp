// SDL's X11 video driver starts D-Bus, which keeps a buffer for the life of
// the process; LeakSanitizer would count it against the X11 tests.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

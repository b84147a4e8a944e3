/* Linked into the coverage build only, with -Wl,--wrap=_exit: a child that ends with _exit
   writes its gcov counts first, as a normal exit would. */
void __gcov_dump(void);
void __real__exit(int status) __attribute__((noreturn));

void __wrap__exit(int status) __attribute__((noreturn));
void __wrap__exit(int status) {
    __gcov_dump();
    __real__exit(status);
}

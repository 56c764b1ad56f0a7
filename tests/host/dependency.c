/* The library that needs_dependency.c needs. */
int jx_test_dependency_value(void);
int jx_test_dependency_value(void) { return 1; }

// Defines one global integer set to zero and no tests.
int shell_placeholder_test_unit = 0;

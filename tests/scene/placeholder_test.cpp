// Defines one global integer, set to zero, and no tests.
int dummy_scene_test_unit = 0;

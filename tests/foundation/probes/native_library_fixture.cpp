// A small shared library for the dynamic-loading tests.
extern "C" __attribute__((visibility("default"))) int velmora_fixture_add(int a, int b) {
  return a + b;
}
